// The sleep configuration from files under a private /run, and the support checks against made-up
// /sys/power files and swap tables.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "files.h"
#include "log-capture.h"
#include "log.h"
#include "sandbox.h"
#include "sleep-config.h"
#include "strv.h"
#include "time-util.h"

using namespace vxtest;

namespace {

// Copies a null-terminated string list so that it can be compared with ==. A null list gives an
// empty vector, just like a list without entries, so tests that care about the difference must
// check the pointer itself.
std::vector<std::string> words(char **l) {
        std::vector<std::string> v;
        for (char **p = l; p && *p; p++)
                v.emplace_back(*p);
        return v;
}

using W = std::vector<std::string>;

// The null first argument ends the argument list at once, which gives a list holding just its
// terminator. That is a different input from a null pointer, and the tests need both. The caller
// owns the result and puts it in an OwnedStrv.
char **strv_new_empty() {
        return strv_new_internal(nullptr, static_cast<const char *>(nullptr));
}

// The sandbox's own /run holds the configuration (no other copy exists on a test machine: /etc/vexmora
// is checked below), a tmpfs over /sys/power the kernel's files, and /proc/swaps and /proc/meminfo are
// fakes.
void with_sleep_sandbox(const std::function<void()> &body) {
        // The body runs last, once every mount is in place. If a step of the setup fails fatally,
        // the lambda returns early and the body does not run against the machine's real files.
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox({}, [&](Sandbox &) {
                // A tmpfs needs an existing directory to be mounted on, hence the access() check.
                // Where the directory exists, the empty mount hides the machine's own
                // configuration, which would otherwise change the defaults under test.
                for (const char *dir : {"/etc/vexmora", "/usr/lib/vexmora", "/usr/local/lib/vexmora"})
                        if (access(dir, F_OK) == 0) {
                                ASSERT_NO_FATAL_FAILURE(mount_tmpfs(dir));
                        }
                // set_conf() writes its file here and does not create the directory itself.
                make_dirs("/run/vexmora");
                // On a tmpfs these are ordinary files, which the tests can create, rewrite and
                // unlink. The directory starts empty, so a test has to write each kernel file that
                // it relies on.
                ASSERT_NO_FATAL_FAILURE(mount_tmpfs("/sys/power"));
                // Only the header line, so no swap space is available. Hibernation therefore fails
                // the space check unless VEXMORA_BYPASS_HIBERNATION_MEMORY_CHECK is set.
                write_file("/tmp/fake-swaps", "Filename\tType\tSize\tUsed\tPriority\n");
                // A small but nonzero amount of memory in use, so that there is something for
                // which the swap space can be too small.
                write_file("/tmp/fake-meminfo", "Active(anon):    100 kB\n");
                ASSERT_NO_FATAL_FAILURE(bind_mount_plain("/tmp/fake-swaps", "/proc/swaps"));
                ASSERT_NO_FATAL_FAILURE(bind_mount_plain("/tmp/fake-meminfo", "/proc/meminfo"));
                // Replaces the real kernel command line, whose options could decide whether
                // resuming is possible: the Support test shows that "noresume" alone turns
                // hibernation down.
                ASSERT_EQ(setenv("VEXMORA_PROC_CMDLINE", "quiet", 1), 0);
                body();
        }));
}

// Replaces the whole file, so settings from an earlier call do not linger. The section header is
// added here, and text holds just the key lines; drop-ins are written separately and bring their
// own header.
void set_conf(const std::string &text) {
        write_file("/run/vexmora/sleep.conf", "[Sleep]\n" + text);
}

// Keeps the parsed configuration together with the messages logged while parsing it, since an
// ignored setting shows up only in the log.
struct Parsed {
        OwnedSleepConfig sc;
        std::string log;
};

// Reads whatever configuration the sandbox holds at the moment, so set_conf() and any drop-in must
// come first. Parsing is expected to return 0 even for values that it ignores with a message.
Parsed parse() {
        Parsed p;
        p.log = capture_log([&] { EXPECT_EQ(parse_sleep_config(p.sc.put()), 0); });
        return p;
}

} // namespace

TEST(SleepConfig, OperationNames) {
        EXPECT_STREQ(sleep_operation_to_string(SLEEP_SUSPEND), "suspend");
        EXPECT_STREQ(sleep_operation_to_string(SLEEP_HYBRID_SLEEP), "hybrid-sleep");
        EXPECT_STREQ(sleep_operation_to_string(SLEEP_SUSPEND_THEN_HIBERNATE), "suspend-then-hibernate");
        // Both limits lie outside the named operations and must give null, not an entry beside the
        // table.
        EXPECT_EQ(sleep_operation_to_string(_SLEEP_OPERATION_CONFIG_MAX), nullptr);
        EXPECT_EQ(sleep_operation_to_string(_SLEEP_OPERATION_MAX), nullptr);
        EXPECT_EQ(sleep_operation_from_string("suspend-then-hibernate"), SLEEP_SUSPEND_THEN_HIBERNATE);
        EXPECT_EQ(sleep_operation_from_string("hibernate"), SLEEP_HIBERNATE);
        // An unknown name and a null pointer give the same error, so callers need no null check of
        // their own.
        EXPECT_EQ(sleep_operation_from_string("sleep"), -EINVAL);
        EXPECT_EQ(sleep_operation_from_string(nullptr), -EINVAL);
}

TEST(SleepConfig, Defaults) {
        with_sleep_sandbox([] {
                // No sleep.conf has been written at this point, so what is checked below are the
                // built-in values.
                Parsed p = parse();
                const SleepConfig *sc = p.sc.get();
                for (SleepOperation op :
                     {SLEEP_SUSPEND, SLEEP_HIBERNATE, SLEEP_HYBRID_SLEEP, SLEEP_SUSPEND_THEN_HIBERNATE})
                        EXPECT_TRUE(sc->allow[op]) << sleep_operation_to_string(op);
                // The array has a slot beyond the configurable operations, and it stays false
                // because no setting turns it on.
                EXPECT_FALSE(sc->allow[_SLEEP_OPERATION_CONFIG_MAX]);
                EXPECT_EQ(words(sc->states[SLEEP_SUSPEND]), (W{"mem", "standby", "freeze"}));
                EXPECT_EQ(words(sc->states[SLEEP_HIBERNATE]), W{"disk"});
                EXPECT_EQ(words(sc->states[SLEEP_HYBRID_SLEEP]), W{"disk"});
                // Checked as a pointer because words() would hide the difference between no list
                // and an empty one. Suspend has no modes by default.
                EXPECT_EQ(sc->modes[SLEEP_SUSPEND], nullptr);
                EXPECT_EQ(words(sc->modes[SLEEP_HIBERNATE]), (W{"platform", "shutdown"}));
                EXPECT_EQ(words(sc->modes[SLEEP_HYBRID_SLEEP]), W{"suspend"});
                EXPECT_EQ(sc->mem_modes, nullptr);
                // Infinity stands for "no delay configured", which differs from a delay of zero.
                EXPECT_EQ(sc->hibernate_delay_usec, USEC_INFINITY);
                EXPECT_TRUE(sc->hibernate_on_ac_power);
                EXPECT_EQ(sc->suspend_estimation_usec, USEC_PER_HOUR);
        });
}

TEST(SleepConfig, Settings) {
        with_sleep_sandbox([] {
                // Combined operations follow their parts unless they are set themselves.
                // AllowHibernation=no alone gives {true, false, false, false}, as hybrid sleep and
                // suspend-then-hibernate both need hibernation; adding AllowHybridSleep=yes brings
                // back the third value only. Rows that leave out allow expect all four to be true.
                struct {
                        const char *what;
                        const char *conf;
                        const char *dropin = nullptr;
                        // allow for suspend, hibernate, hybrid-sleep, suspend-then-hibernate
                        std::vector<bool> allow = {true, true, true, true};
                        const char *log = nullptr;
                } const cases[] = {
                        {"no hibernation", "AllowHibernation=no\n", nullptr, {true, false, false, false}},
                        {"no hibernation, hybrid sleep on its own",
                         "AllowHibernation=no\nAllowHybridSleep=yes\n",
                         nullptr,
                         {true, false, true, false}},
                        {"no suspend", "AllowSuspend=no\n", nullptr, {false, true, false, false}},
                        {"no suspend, suspend-then-hibernate on its own",
                         "AllowSuspend=no\nAllowSuspendThenHibernate=yes\n",
                         nullptr,
                         {false, true, false, true}},
                        {"an empty value is unset",
                         "AllowSuspend=no\nAllowHybridSleep=\n",
                         nullptr,
                         {false, true, false, false}},
                        {"a drop-in overrides", "AllowHibernation=no\n", "[Sleep]\nAllowHibernation=yes\n"},
                        {"a retired key",
                         "HybridSleepMode=suspend\n",
                         nullptr,
                         {true, true, true, true},
                         "Support for option HybridSleepMode= has been removed and it is ignored"},
                };
                for (const auto &c : cases) {
                        SCOPED_TRACE(c.what);
                        // The main file is overwritten for each row, but a drop-in would outlive
                        // its row and override the next one, so it is unlinked first. Most rows
                        // have none, which is why the result of unlink() is ignored.
                        set_conf(c.conf);
                        (void) unlink("/run/vexmora/sleep.conf.d/50-test.conf");
                        // The drop-in says yes where the main file says no, and the row expects
                        // all four operations allowed, so the drop-in must have won.
                        if (c.dropin) {
                                make_dirs("/run/vexmora/sleep.conf.d");
                                write_file("/run/vexmora/sleep.conf.d/50-test.conf", c.dropin);
                        }
                        Parsed p = parse();
                        // The order must match that of the expected vector in the table: suspend,
                        // hibernate, hybrid-sleep, suspend-then-hibernate.
                        std::vector<bool> allow = {p.sc->allow[SLEEP_SUSPEND], p.sc->allow[SLEEP_HIBERNATE],
                                                   p.sc->allow[SLEEP_HYBRID_SLEEP],
                                                   p.sc->allow[SLEEP_SUSPEND_THEN_HIBERNATE]};
                        EXPECT_EQ(allow, c.allow);
                        if (c.log) {
                                EXPECT_LOGGED(p.log, c.log);
                        }
                }
                (void) unlink("/run/vexmora/sleep.conf.d/50-test.conf");

                // One file covers several rules: a state that does not fit the operation, a list
                // set to empty, a key given twice, a quoted word and a zero time.
                set_conf("SuspendState=disk mem\nHibernateMode=\nMemorySleepMode=deep\nMemorySleepMode=s2idle "
                         "\"shallow\"\nHibernateDelaySec=2h\nSuspendEstimationSec=0\nHibernateOnACPower=no\n");
                Parsed p = parse();
                // Of "disk mem" only mem is left: an unsuitable state is dropped on its own and
                // does not discard the rest of the list.
                EXPECT_EQ(words(p.sc->states[SLEEP_SUSPEND]), W{"mem"});
                EXPECT_LOGGED(p.log, "Sleep state 'disk' is not supported by operation suspend, ignoring.");
                // Given but empty: no mode is checked, unlike a missing key.
                ASSERT_NE(p.sc->modes[SLEEP_HIBERNATE], nullptr);
                // The pointer check just before is what proves the key was seen, because words()
                // returns an empty vector for a null list as well.
                EXPECT_EQ(words(p.sc->modes[SLEEP_HIBERNATE]), W{});
                EXPECT_EQ(words(p.sc->mem_modes), (W{"s2idle", "shallow"})); // later assignments replace
                EXPECT_EQ(p.sc->hibernate_delay_usec, 2 * USEC_PER_HOUR);
                // The file asked for 0, yet the default of one hour is expected: zero is not taken
                // as an estimation interval.
                EXPECT_EQ(p.sc->suspend_estimation_usec, USEC_PER_HOUR);
                EXPECT_FALSE(p.sc->hibernate_on_ac_power);

                // An empty SuspendState= falls back to the default states, whereas the empty
                // HibernateMode= above stayed an empty list.
                set_conf("SuspendState=\nHibernateMode=suspend\nSuspendEstimationSec=30min\n");
                p = parse();
                EXPECT_EQ(words(p.sc->states[SLEEP_SUSPEND]), (W{"mem", "standby", "freeze"}));
                // A nonzero time is taken as given, in contrast to the zero above.
                EXPECT_EQ(p.sc->suspend_estimation_usec, 30 * USEC_PER_MINUTE);
                EXPECT_LOGGED(p.log, "Sleep mode 'suspend' should not be used by operation hibernate. Please use "
                                     "hybrid-sleep instead.");
        });
}

TEST(SleepConfig, KernelStatesAndModes) {
        with_sleep_sandbox([] {
                // There is no "standby" here, which makes it the unsupported state for the lists
                // below, while "disk" is the supported one.
                write_file("/sys/power/state", "freeze mem disk\n");
                // The kernel puts the current mode in brackets. They are not part of the name, so
                // "platform" has to match "[platform]".
                write_file("/sys/power/disk", "[platform] shutdown reboot suspend test_resume\n");

                // In some, the first word fails and the second matches, which shows that one
                // supported state is enough and that the search goes on after a miss.
                OwnedStrv none{strv_new("standby")}, some{strv_new("standby", "disk")}, empty{strv_new_empty()};
                std::string log;
                log = capture_log([&] { EXPECT_EQ(sleep_state_supported(some.get()), 1); });
                EXPECT_LOGGED(log, "Sleep state 'disk' is supported by kernel.");
                // An unsupported state is a plain 0, not an error, and the log names the states
                // that were tried.
                log = capture_log([&] { EXPECT_EQ(sleep_state_supported(none.get()), 0); });
                EXPECT_LOGGED(log, "None of the configured sleep states are supported by kernel: standby");
                // Having no states to check is an error here, for a null list and an empty one
                // alike. Modes differ: the empty row in the table below succeeds with the kernel's
                // default.
                EXPECT_EQ(sleep_state_supported(nullptr), -ENOMSG);
                EXPECT_EQ(sleep_state_supported(empty.get()), -ENOMSG);

                // The log texts may be fragments of the full message. In the "[platform]" row the
                // brackets are in the configured word, and it must not match because the kernel's
                // word is compared without them.
                struct {
                        std::vector<const char *> modes;
                        int result;
                        const char *log;
                } const cases[] = {
                        {{"platform"}, 1, "Sleep mode 'platform' is supported by kernel (/sys/power/disk)."},
                        {{"nonsense", "suspend"}, 1, "Sleep mode 'suspend' is supported by kernel"},
                        {{"[platform]"},
                         0,
                         "None of the configured modes are supported by kernel (/sys/power/disk): [platform]"},
                        {{"s2idle", "deep"}, 0, "(/sys/power/disk): s2idle deep"},
                        {{}, 1, "No sleep mode configured, using kernel default for /sys/power/disk."},
                };
                for (const auto &c : cases) {
                        // Starts from an empty list instead of a null pointer, so that the row
                        // without modes passes a real list with no entries.
                        OwnedStrv modes{strv_new_empty()};
                        for (const char *m : c.modes)
                                ASSERT_EQ(strv_extend_with_size(inout(modes), nullptr, m), 0);
                        log = capture_log(
                                [&] { EXPECT_EQ(sleep_mode_supported("/sys/power/disk", modes.get()), c.result); });
                        EXPECT_LOGGED(log, c.log);
                }

                // With a mode to look for, a missing file gives -ENOENT and not 0, so "cannot
                // tell" stays distinct from "not supported".
                ASSERT_EQ(unlink("/sys/power/disk"), 0);
                OwnedStrv platform{strv_new("platform")};
                EXPECT_EQ(sleep_mode_supported("/sys/power/disk", platform.get()), -ENOENT);
                // The list some contains "disk", which was found earlier, so the error can only
                // come from the file being gone.
                ASSERT_EQ(unlink("/sys/power/state"), 0);
                EXPECT_EQ(sleep_state_supported(some.get()), -ENOENT);
        });
}

TEST(SleepConfig, Support) {
        // Asked once, since the last two rows depend on it. Without the alarm clock, the row
        // lacking swap space expects SLEEP_ALARM_NOT_SUPPORTED, which means the clock is checked
        // before the swap space.
        bool alarm = clock_supported(CLOCK_BOOTTIME_ALARM);
        with_sleep_sandbox([&] {
                // The default members describe a machine on which suspend and hibernation work,
                // and each row changes only what its case needs. Members are filled by position,
                // so a row has to spell out those before the one it changes: "hibernate without
                // swap" repeats the resume values just to reach bypass = false.
                struct {
                        const char *what;
                        const char *conf;
                        SleepOperation op;
                        // 1 when the operation can be performed and 0 when it cannot; support then
                        // gives the reason. Errors are negative and are tested after the table.
                        int result;
                        SleepSupport support;
                        // The row "kernel lacks every state" sets this to "disk" alone. The
                        // default suspend states are mem, standby and freeze, none of which is in
                        // the file, so the result is 0.
                        const char *state = "freeze mem disk";
                        // In the row "kernel lacks the modes" this offers reboot and test_resume,
                        // while the default hibernate modes are platform and shutdown, so nothing
                        // matches. With HibernateMode= empty, the same file passes because no mode
                        // is asked for.
                        const char *disk = "[platform] shutdown suspend";
                        // Matters only when MemorySleepMode= is set. The hybrid sleep row has a
                        // fitting state and disk mode but offers s2idle where deep is wanted, so
                        // this file alone makes it fail.
                        const char *mem_sleep = "s2idle [deep]";
                        // A major:minor device number, where 0:0 means that none is set. An offset
                        // of 4096 together with 0:0 is therefore contradictory and expected as
                        // SLEEP_RESUME_MISCONFIGURED.
                        const char *resume = "0:0";
                        const char *resume_offset = "0";
                        // The fake swap table is empty, so without the bypass hibernation is
                        // turned down. The rows about swap space, a lost resume device and a stray
                        // offset switch it off in order to reach those checks.
                        bool bypass = true;
                        // The "noresume" row keeps the bypass on and is still refused, so the
                        // bypass does not skip this check.
                        const char *cmdline = "quiet";
                } const cases[] = {
                        {"suspend", "", SLEEP_SUSPEND, 1, SLEEP_SUPPORTED},
                        {"suspend disabled", "AllowSuspend=no\n", SLEEP_SUSPEND, 0, SLEEP_DISABLED},
                        {"suspend without states", "SuspendState=\n", SLEEP_SUSPEND, 1, SLEEP_SUPPORTED},
                        {"suspend, kernel lacks every state", "", SLEEP_SUSPEND, 0, SLEEP_STATE_OR_MODE_NOT_SUPPORTED,
                         "disk"},
                        {"suspend, kernel lacks the memory mode", "MemorySleepMode=deep\n", SLEEP_SUSPEND, 0,
                         SLEEP_STATE_OR_MODE_NOT_SUPPORTED, "mem", "platform", "s2idle"},
                        {"suspend, the memory mode in brackets", "MemorySleepMode=deep\n", SLEEP_SUSPEND, 1,
                         SLEEP_SUPPORTED},
                        {"hibernate, swap check bypassed", "", SLEEP_HIBERNATE, 1, SLEEP_SUPPORTED},
                        {"hibernate, kernel lacks the modes", "", SLEEP_HIBERNATE, 0, SLEEP_STATE_OR_MODE_NOT_SUPPORTED,
                         "disk", "reboot [test_resume]"},
                        {"hibernate, the kernel's mode", "HibernateMode=\n", SLEEP_HIBERNATE, 1, SLEEP_SUPPORTED,
                         "disk", "reboot [test_resume]"},
                        {"hibernate without swap", "", SLEEP_HIBERNATE, 0, SLEEP_NOT_ENOUGH_SWAP_SPACE, "disk",
                         "platform", "", "0:0", "0", false},
                        {"hibernate, resume device gone", "", SLEEP_HIBERNATE, 0, SLEEP_RESUME_DEVICE_MISSING, "disk",
                         "platform", "", "7:250", "0", false},
                        {"hibernate, offset without device", "", SLEEP_HIBERNATE, 0, SLEEP_RESUME_MISCONFIGURED, "disk",
                         "platform", "", "0:0", "4096", false},
                        {"hibernate with noresume", "", SLEEP_HIBERNATE, 0, SLEEP_RESUME_NOT_SUPPORTED, "disk",
                         "platform", "", "0:0", "0", true, "noresume"},
                        {"hybrid sleep checks the memory modes too", "MemorySleepMode=deep\n", SLEEP_HYBRID_SLEEP, 0,
                         SLEEP_STATE_OR_MODE_NOT_SUPPORTED, "disk", "suspend", "s2idle"},
                        {"hybrid sleep", "", SLEEP_HYBRID_SLEEP, 1, SLEEP_SUPPORTED},
                        {"suspend-then-hibernate disabled", "AllowSuspend=no\n", SLEEP_SUSPEND_THEN_HIBERNATE, 0,
                         SLEEP_DISABLED},
                        {"suspend-then-hibernate allowed on its own",
                         "AllowSuspend=no\nAllowSuspendThenHibernate=yes\n", SLEEP_SUSPEND_THEN_HIBERNATE,
                         alarm ? 1 : 0, alarm ? SLEEP_SUPPORTED : SLEEP_ALARM_NOT_SUPPORTED},
                        {"suspend-then-hibernate without swap", "", SLEEP_SUSPEND_THEN_HIBERNATE, 0,
                         alarm ? SLEEP_NOT_ENOUGH_SWAP_SPACE : SLEEP_ALARM_NOT_SUPPORTED, "freeze mem disk", "platform",
                         "deep", "0:0", "0", false},
                };
                for (const auto &c : cases) {
                        SCOPED_TRACE(c.what);
                        set_conf(c.conf);
                        // Every file is written anew for each row, with or without a part in its
                        // case, so the outcome does not depend on the order of the rows.
                        write_file("/sys/power/state", std::string(c.state) + "\n");
                        write_file("/sys/power/disk", std::string(c.disk) + "\n");
                        write_file("/sys/power/mem_sleep", std::string(c.mem_sleep) + "\n");
                        write_file("/sys/power/resume", std::string(c.resume) + "\n");
                        write_file("/sys/power/resume_offset", std::string(c.resume_offset) + "\n");
                        // The variable has to be removed, not just left alone, because an earlier
                        // row may have set it in this same process.
                        ASSERT_EQ(c.bypass ? setenv("VEXMORA_BYPASS_HIBERNATION_MEMORY_CHECK", "1", 1)
                                           : unsetenv("VEXMORA_BYPASS_HIBERNATION_MEMORY_CHECK"),
                                  0);
                        ASSERT_EQ(setenv("VEXMORA_PROC_CMDLINE", c.cmdline, 1), 0);
                        // Starts out invalid so that a call which returns without storing a reason
                        // fails the comparison below.
                        SleepSupport support = _SLEEP_SUPPORT_INVALID;
                        int r = 0;
                        std::string log = capture_log([&] { r = sleep_supported_full(c.op, &support); });
                        EXPECT_EQ(r, c.result) << log;
                        EXPECT_EQ(support, c.support) << log;
                }

                // The kernel's files unreadable: an error, not a reason.
                set_conf("");
                // The empty configuration set just before allows suspend again, so the check gets
                // as far as reading the state file.
                ASSERT_EQ(unlink("/sys/power/state"), 0);
                // The reason is optional: a caller that needs only the result may pass null.
                EXPECT_EQ(sleep_supported_full(SLEEP_SUSPEND, nullptr), -ENOENT);
        });
}

// Without the alarm clock (no RTC here), suspend-then-hibernate cannot be performed even when both its
// halves work; the guests have one and check the other side.
TEST(SleepConfig, SuspendThenHibernateNeedsTheAlarmClock) {
        // The skip stands in the test body itself because GTEST_SKIP() returns only from the
        // function it is in; inside the sandbox lambda it would not end the test.
        if (clock_supported(CLOCK_BOOTTIME_ALARM))
                GTEST_SKIP() << "this machine has the alarm clock";
        with_sleep_sandbox([] {
                // These files satisfy the default states and modes of both halves: mem for
                // suspend, and disk with platform for hibernation.
                write_file("/sys/power/state", "mem disk\n");
                write_file("/sys/power/disk", "platform\n");
                write_file("/sys/power/mem_sleep", "[deep]\n");
                write_file("/sys/power/resume", "0:0\n");
                write_file("/sys/power/resume_offset", "0\n");
                // Needed because the sandbox has no swap space, without which the hibernation
                // check below would fail for a reason other than the clock.
                ASSERT_EQ(setenv("VEXMORA_BYPASS_HIBERNATION_MEMORY_CHECK", "1", 1), 0);
                SleepSupport support;
                // Both halves must return 1 first; only then does the 0 for the combined operation
                // point to the missing clock.
                EXPECT_EQ(sleep_supported_full(SLEEP_SUSPEND, &support), 1);
                EXPECT_EQ(sleep_supported_full(SLEEP_HIBERNATE, &support), 1);
                std::string log;
                log = capture_log([&] { EXPECT_EQ(sleep_supported_full(SLEEP_SUSPEND_THEN_HIBERNATE, &support), 0); });
                // support is reused, so this sees the value stored by the last call, which
                // replaced those of the two successful ones.
                EXPECT_EQ(support, SLEEP_ALARM_NOT_SUPPORTED);
                EXPECT_LOGGED(log, "CLOCK_BOOTTIME_ALARM is not supported, can't perform suspend-then-hibernate.");
        });
}

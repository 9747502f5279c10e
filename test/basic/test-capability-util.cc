// Capabilities of the calling process. Every case changes them, or fills the process's cache of the
// kernel's last capability, only in a forked child, so that the next case starts afresh.
#include <gtest/gtest.h>

#include <errno.h>
#include <grp.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <linux/capability.h>

#include <sstream>
#include <string>

#include "alloc-util.h"
#include "cap-list.h"
#include "capability-util.h"
#include "files.h"
#include "sandbox.h"

namespace {

constexpr uint64_t bit(int cap) {
        return UINT64_C(1) << cap;
}

// The capability and identity lines of /proc/self/status.
struct Status {
        uint64_t inheritable, permitted, effective, bounding, ambient;
        std::string uid, gid, groups;

        static Status read() {
                Status s{};
                const struct {
                        const char *name;
                        uint64_t *mask;
                        std::string *text;
                } fields[] = {
                        {"CapInh:", &s.inheritable, nullptr},
                        {"CapPrm:", &s.permitted, nullptr},
                        {"CapEff:", &s.effective, nullptr},
                        {"CapBnd:", &s.bounding, nullptr},
                        {"CapAmb:", &s.ambient, nullptr},
                        {"Uid:", nullptr, &s.uid},
                        {"Gid:", nullptr, &s.gid},
                        {"Groups:", nullptr, &s.groups},
                };
                std::istringstream in(vxtest::read_file("/proc/self/status"));
                for (std::string line; std::getline(in, line);)
                        for (const auto &f : fields) {
                                if (line.rfind(f.name, 0) != 0)
                                        continue;
                                std::string value = line.substr(strlen(f.name));
                                if (f.mask)
                                        *f.mask = std::stoull(value, nullptr, 16);
                                else
                                        *f.text = value;
                        }
                return s;
        }
};

// Runs body in a forked child, skipping unless we may change identities and capability sets.
void as_root(const std::function<void()> &body) {
        Status s = Status::read();
        for (int cap : {CAP_SETPCAP, CAP_SETUID, CAP_SETGID, CAP_KILL, CAP_NET_BIND_SERVICE, CAP_CHOWN, CAP_SYS_BOOT})
                if (!(s.effective & bit(cap)))
                        GTEST_SKIP() << capability_to_name(cap) << " is not effective";
        vxtest::run_in_child(body);
}

TEST(HaveEffectiveCap, AgreesWithTheKernelForEveryCapability) {
        uint64_t eff = Status::read().effective;
        for (int cap = 0; cap <= CAP_LAST_CAP; cap++)
                EXPECT_EQ(have_effective_cap(cap), (int) ((eff >> cap) & 1)) << cap;
        EXPECT_LT(have_effective_cap(1000), 0);
}

TEST(CapLastCap, FromProcAndWhenThatFailsByProbing) {
        std::string text = vxtest::read_file("/proc/sys/kernel/cap_last_cap");
        int kernel = std::stoi(text);
        vxtest::run_in_child([&] { EXPECT_EQ(cap_last_cap(), kernel); });

        const struct {
                const char *content;
                int expected;
        } cases[] = {
                {"41\n", 41},
                {"99\n", CAP_LIMIT},
                {"garbage\n", kernel},
                {"", kernel},
        };
        for (const auto &c : cases)
                vxtest::run_in_sandbox({.files = {{"/proc/sys/kernel/cap_last_cap", c.content}}},
                                       [&](vxtest::Sandbox &) { EXPECT_EQ(cap_last_cap(), c.expected) << c.content; });
}

TEST(CapLastCap, UnnamedCapabilitiesOfANewerKernelPrintAsNumbers) {
        vxtest::run_in_sandbox({.files = {{"/proc/sys/kernel/cap_last_cap", "41\n"}}}, [](vxtest::Sandbox &) {
                OwnedStr s, negative;
                ASSERT_EQ(capability_set_to_string(bit(CAP_KILL) | bit(41) | bit(42), s.put()), 0);
                EXPECT_STREQ(s.get(), "cap_kill 0x29");
                ASSERT_EQ(capability_set_to_string_negative(UINT64_MAX & ~bit(41), negative.put()), 0);
                EXPECT_STREQ(negative.get(), "~0x29");
        });
}

TEST(CapabilityChange, KeepAndDropTouchInheritablePermittedAndEffective) {
        as_root([] {
                ASSERT_EQ(keep_capability(CAP_CHOWN), 0);
                Status s = Status::read();
                EXPECT_TRUE(s.inheritable & s.permitted & s.effective & bit(CAP_CHOWN));

                ASSERT_EQ(drop_capability(CAP_CHOWN), 0);
                s = Status::read();
                EXPECT_FALSE((s.inheritable | s.permitted | s.effective) & bit(CAP_CHOWN));
                EXPECT_TRUE(s.bounding & bit(CAP_CHOWN));
                // Once out of the permitted set it cannot come back.
                EXPECT_EQ(keep_capability(CAP_CHOWN), -EPERM);
        });
}

TEST(CapabilityChange, GainCapSetpcapHandsBackTheStateBefore) {
        as_root([] {
                OwnedCap caps{cap_get_proc()};
                cap_value_t v = CAP_SETPCAP;
                ASSERT_EQ(cap_set_flag(caps.get(), CAP_EFFECTIVE, 1, &v, CAP_CLEAR), 0);
                ASSERT_EQ(cap_set_proc(caps.get()), 0);

                OwnedCap before;
                ASSERT_EQ(capability_gain_cap_setpcap(before.put()), 0);
                EXPECT_TRUE(Status::read().effective & bit(CAP_SETPCAP));
                cap_flag_value_t fv = CAP_SET;
                ASSERT_EQ(cap_get_flag(before.get(), CAP_SETPCAP, CAP_EFFECTIVE, &fv), 0);
                EXPECT_EQ(fv, CAP_CLEAR);

                // Not permitted: nothing to raise, and that is no failure.
                ASSERT_EQ(drop_capability(CAP_SETPCAP), 0);
                EXPECT_EQ(capability_gain_cap_setpcap(nullptr), 0);
                EXPECT_FALSE(Status::read().effective & bit(CAP_SETPCAP));
        });
}

TEST(CapabilityBoundingSet, DropRightNowOrOnlyForChildren) {
        for (bool right_now : {false, true})
                as_root([&] {
                        ASSERT_EQ(keep_capability(CAP_SYS_BOOT), 0);
                        Status before = Status::read();
                        uint64_t keep = all_capabilities() & ~bit(CAP_SYS_BOOT) & ~bit(CAP_MKNOD);

                        ASSERT_EQ(capability_bounding_set_drop(keep, right_now), 0);
                        Status after = Status::read();
                        EXPECT_EQ(after.bounding, before.bounding & keep);
                        EXPECT_EQ(after.inheritable, before.inheritable & keep);
                        uint64_t lost = right_now ? ~keep : 0;
                        EXPECT_EQ(after.permitted, before.permitted & ~lost) << right_now;
                        EXPECT_EQ(after.effective, before.effective & ~lost) << right_now;

                        // Dropping what is gone already is no failure.
                        EXPECT_EQ(capability_bounding_set_drop(keep, right_now), 0);
                });
}

TEST(CapabilityBoundingSet, UserModeHelpersGetTheMaskAndKeep) {
        const struct {
                const char *inheritable, *bset;
                int expected;
                const char *inheritable_after, *bset_after;
        } cases[] = {
                // 4294967295 and 511: every capability up to 40; cap_sys_boot is 22.
                {"4294967295 511\n", "4294967295 511\n", 0, "4290772991 511", "4290772991 511"},
                // Nothing to drop from the first: it is left alone.
                {"0 0\n", "4194304 0\n", 0, "0 0", "0 0"},
                {"12\n", "4194304 0\n", -EIO, "12", "4194304 0"},
        };
        uint64_t keep = UINT64_MAX & ~bit(CAP_SYS_BOOT);
        for (const auto &c : cases) {
                const char *i = "/proc/sys/kernel/usermodehelper/inheritable",
                           *b = "/proc/sys/kernel/usermodehelper/bset";
                vxtest::run_in_sandbox({.files = {{i, c.inheritable}, {b, c.bset}}}, [&](vxtest::Sandbox &) {
                        EXPECT_EQ(capability_bounding_set_drop_usermode(keep), c.expected) << c.inheritable;
                        // Written over in place, as the kernel's files are: what counts is the first line.
                        auto first_line = [](const char *path) {
                                std::string s = vxtest::read_file(path);
                                return s.substr(0, s.find('\n'));
                        };
                        EXPECT_EQ(first_line(i), c.inheritable_after);
                        EXPECT_EQ(first_line(b), c.bset_after);
                });
        }
}

TEST(CapabilityAmbient, SetEqualsWhatWasAskedLessWhatTheBoundingSetLacks) {
        as_root([] {
                if (!ambient_capabilities_supported())
                        GTEST_SKIP() << "no ambient capabilities";

                ASSERT_EQ(capability_ambient_set_apply(bit(CAP_NET_BIND_SERVICE) | bit(CAP_KILL), true), 0);
                Status s = Status::read();
                EXPECT_EQ(s.ambient, bit(CAP_NET_BIND_SERVICE) | bit(CAP_KILL));
                EXPECT_EQ(s.inheritable, bit(CAP_NET_BIND_SERVICE) | bit(CAP_KILL));
                uint64_t ambient = 0;
                EXPECT_EQ(capability_get_ambient(&ambient), 1);
                EXPECT_EQ(ambient, s.ambient);

                // Lowered where not asked for; what the bounding set lacks is left out without failing.
                ASSERT_EQ(prctl(PR_CAPBSET_DROP, CAP_SYS_BOOT, 0, 0, 0), 0);
                ASSERT_EQ(capability_ambient_set_apply(bit(CAP_KILL) | bit(CAP_SYS_BOOT), true), 0);
                s = Status::read();
                EXPECT_EQ(s.ambient, bit(CAP_KILL));
                EXPECT_EQ(s.inheritable, bit(CAP_KILL));

                // Without also_inherit the inheritable set stays, and raising what is not in it fails.
                EXPECT_EQ(capability_ambient_set_apply(bit(CAP_CHOWN), false), -EPERM);
                EXPECT_EQ(capability_ambient_set_apply(0, false), 0);
                EXPECT_EQ(Status::read().ambient, 0u);
                EXPECT_EQ(Status::read().inheritable, bit(CAP_KILL));
        });
}

TEST(CapabilityQuintet, UnsetFieldsChangeNothing) {
        as_root([] {
                Status before = Status::read();
                ASSERT_EQ(capability_quintet_enforce(&CAPABILITY_QUINTET_NULL), 0);
                Status after = Status::read();
                EXPECT_EQ(after.inheritable, before.inheritable);
                EXPECT_EQ(after.permitted, before.permitted);
                EXPECT_EQ(after.effective, before.effective);
                EXPECT_EQ(after.bounding, before.bounding);
                EXPECT_EQ(after.ambient, before.ambient);

                CapabilityQuintet q = CAPABILITY_QUINTET_NULL;
                q.bounding = all_capabilities() & ~bit(CAP_SYS_BOOT);
                ASSERT_EQ(capability_quintet_enforce(&q), 0);
                after = Status::read();
                EXPECT_EQ(after.bounding, before.bounding & ~bit(CAP_SYS_BOOT));
                EXPECT_EQ(after.inheritable, before.inheritable);
                EXPECT_EQ(after.permitted, before.permitted);
                EXPECT_EQ(after.effective, before.effective);
                EXPECT_EQ(after.ambient, before.ambient);
        });
}

// Shrinking the bounding set needs CAP_SETPCAP, which the quintet gives up: it must be kept until the
// bounding set is done and dropped only then.
TEST(CapabilityQuintet, AllFiveSetsInTheOrderTheKernelAllows) {
        as_root([] {
                uint64_t kill = bit(CAP_KILL), bind = bit(CAP_NET_BIND_SERVICE);
                CapabilityQuintet q = {
                        .effective = kill,
                        .bounding = kill | bind | bit(CAP_CHOWN),
                        .inheritable = kill,
                        .permitted = kill | bind,
                        .ambient = ambient_capabilities_supported() ? kill : UINT64_MAX,
                };
                ASSERT_EQ(capability_quintet_enforce(&q), 0);

                Status s = Status::read();
                EXPECT_EQ(s.effective, kill);
                EXPECT_EQ(s.bounding, kill | bind | bit(CAP_CHOWN));
                EXPECT_EQ(s.inheritable, kill);
                EXPECT_EQ(s.permitted, kill | bind);
                EXPECT_EQ(s.ambient, q.ambient != UINT64_MAX ? kill : 0);
        });
}

TEST(CapabilityQuintet, AmbientRaisesWhatItNeedsAndFailuresStopEnforcing) {
        as_root([] {
                if (!ambient_capabilities_supported())
                        GTEST_SKIP() << "no ambient capabilities";
                Status before = Status::read();
                CapabilityQuintet q = CAPABILITY_QUINTET_NULL;
                q.ambient = bit(CAP_CHOWN);
                ASSERT_EQ(capability_quintet_enforce(&q), 0);
                Status s = Status::read();
                EXPECT_EQ(s.ambient, bit(CAP_CHOWN));
                EXPECT_EQ(s.inheritable, before.inheritable | bit(CAP_CHOWN));

                // Asking for a permitted capability that is gone fails, before the bounding set is touched.
                ASSERT_EQ(drop_capability(CAP_SYS_BOOT), 0);
                q = CAPABILITY_QUINTET_NULL;
                q.permitted = Status::read().permitted | bit(CAP_SYS_BOOT);
                q.bounding = bit(CAP_KILL);
                EXPECT_EQ(capability_quintet_enforce(&q), -EPERM);
                EXPECT_EQ(Status::read().bounding, before.bounding);
        });
}

TEST(CapabilityQuintet, MangleRemovesWhatTheBoundingSetLacks) {
        vxtest::run_in_child([] {
                uint64_t bounding = Status::read().bounding;
                CapabilityQuintet q = {
                        .effective = bounding & bit(CAP_KILL),
                        .bounding = bounding,
                        .inheritable = 0,
                        .permitted = bounding,
                        .ambient = UINT64_MAX,
                };
                CapabilityQuintet same = q;
                EXPECT_FALSE(capability_quintet_mangle(&q));
                EXPECT_EQ(memcmp(&q, &same, sizeof q), 0);

                if (!(bounding & bit(CAP_SYS_BOOT)))
                        GTEST_SKIP() << "cap_sys_boot is not in the bounding set";
                if (prctl(PR_CAPBSET_DROP, CAP_SYS_BOOT, 0, 0, 0) < 0)
                        GTEST_SKIP() << "cannot drop from the bounding set";

                // An unset field is no longer unset afterwards: it holds everything but what is missing.
                q = {
                        .effective = bit(CAP_SYS_BOOT) | bit(CAP_KILL),
                        .bounding = UINT64_MAX,
                        .inheritable = 0,
                        .permitted = bit(CAP_SYS_BOOT),
                        .ambient = UINT64_MAX,
                };
                uint64_t missing = all_capabilities() & ~Status::read().bounding;
                EXPECT_TRUE(capability_quintet_mangle(&q));
                EXPECT_EQ(q.effective, bit(CAP_KILL));
                EXPECT_EQ(q.bounding, ~missing);
                EXPECT_EQ(q.inheritable, 0u);
                EXPECT_EQ(q.permitted, 0u);
                EXPECT_EQ(q.ambient, UINT64_MAX);
        });
}

TEST(DropPrivileges, SwitchesIdentityKeepingOnlyTheGivenCapabilities) {
        const struct { uint64_t keep; } cases[] = {{bit(CAP_NET_BIND_SERVICE) | bit(CAP_KILL)}, {0}};
        for (const auto &c : cases)
                as_root([&] {
                        const gid_t groups[] = {5, 6};
                        ASSERT_EQ(setgroups(2, groups), 0);

                        ASSERT_EQ(drop_privileges(65534, 65533, c.keep), 0);
                        Status s = Status::read();
                        EXPECT_EQ(s.uid, "\t65534\t65534\t65534\t65534");
                        EXPECT_EQ(s.gid, "\t65533\t65533\t65533\t65533");
                        EXPECT_EQ(s.groups.find_first_not_of("\t "), std::string::npos) << s.groups;
                        EXPECT_EQ(s.effective, c.keep);
                        EXPECT_EQ(s.permitted, c.keep);
                        EXPECT_EQ(s.bounding, c.keep);
                        EXPECT_EQ(s.inheritable, 0u);
                        EXPECT_EQ(prctl(PR_GET_KEEPCAPS), 0);
                });
}

TEST(DropPrivileges, StopsAtTheFirstStepTheKernelRefuses) {
        as_root([] {
                ASSERT_EQ(drop_capability(CAP_SETUID), 0);
                EXPECT_EQ(drop_privileges(65534, 65534, 0), -EPERM);
                // The group changed; the user did not.
                Status s = Status::read();
                EXPECT_EQ(s.gid, "\t65534\t65534\t65534\t65534");
                EXPECT_EQ(s.uid, "\t0\t0\t0\t0");
        });
}

} // namespace

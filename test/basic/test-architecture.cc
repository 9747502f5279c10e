// Architecture names, the machine-name mapping, and runtime scopes.
#include <gtest/gtest.h>

#include <errno.h>
#include <string>
#include <sys/utsname.h>

#include "architecture.h"

namespace {

TEST(Architecture, NamesRoundTrip) {
        for (int a = 0; a < _ARCHITECTURE_MAX; a++) {
                const char *n = architecture_to_string(Architecture(a));
                ASSERT_NE(n, nullptr) << a;
                EXPECT_EQ(architecture_from_string(n), a) << n;
        }
        EXPECT_EQ(_ARCHITECTURE_MAX, 33);
        EXPECT_STREQ(architecture_to_string(ARCHITECTURE_ALPHA), "alpha");
        EXPECT_STREQ(architecture_to_string(ARCHITECTURE_ARM64), "arm64");
        EXPECT_STREQ(architecture_to_string(ARCHITECTURE_X86_64), "x86-64");
        EXPECT_EQ(architecture_to_string(_ARCHITECTURE_MAX), nullptr);
        EXPECT_EQ(architecture_to_string(Architecture(-1)), nullptr);

        for (const char *bad : {"ARM64", "x86_64", "arm64 ", "", "amd64"})
                EXPECT_EQ(architecture_from_string(bad), -EINVAL) << bad;
        EXPECT_EQ(architecture_from_string(nullptr), -EINVAL);
}

TEST(Architecture, MachineNames) {
        static const struct {
                const char *machine;
                int arch;
        } cases[] = {
                {"aarch64", ARCHITECTURE_ARM64},
                {"aarch64_be", ARCHITECTURE_ARM64_BE},
                {"armv8l", ARCHITECTURE_ARM},
                {"armv8b", ARCHITECTURE_ARM_BE},
                {"armv7l", ARCHITECTURE_ARM},
                {"armv7ml", ARCHITECTURE_ARM},
                {"armv5tejb", ARCHITECTURE_ARM_BE},
                {"armv4b", ARCHITECTURE_ARM_BE},
                {"x86_64", ARCHITECTURE_X86_64},
                {"i686", ARCHITECTURE_X86},
                {"i386", ARCHITECTURE_X86},
                {"riscv64", ARCHITECTURE_RISCV64},
                {"ppc64le", ARCHITECTURE_PPC64_LE},
                {"s390x", ARCHITECTURE_S390X},
                // Unknown names are an error, never a crash.
                {"armv9z", -EOPNOTSUPP},
                {"", -EOPNOTSUPP},
                {"AARCH64", -EOPNOTSUPP},
                {"x86-64", -EOPNOTSUPP},
        };
        for (const auto &c : cases)
                EXPECT_EQ(architecture_from_machine(c.machine), c.arch) << c.machine;
        EXPECT_EQ(architecture_from_machine(nullptr), -EINVAL);
}

TEST(Architecture, RunningKernel) {
        struct utsname u;
        ASSERT_EQ(uname(&u), 0);

        Architecture a = uname_architecture();
        EXPECT_EQ(a, architecture_from_machine(u.machine));
        EXPECT_EQ(uname_architecture(), a); // cached
#if defined(__x86_64__)
        if (std::string(u.machine) == "x86_64") {
                EXPECT_EQ(a, ARCHITECTURE_X86_64);
        }
#endif
#if defined(__aarch64__) && !defined(__AARCH64EB__)
        EXPECT_EQ(a, ARCHITECTURE_ARM64);
#endif
        // The build's own architecture comes from the compiler.
#if defined(__x86_64__)
        EXPECT_EQ(NATIVE_ARCHITECTURE, ARCHITECTURE_X86_64);
#elif defined(__aarch64__) && !defined(__AARCH64EB__)
        EXPECT_EQ(NATIVE_ARCHITECTURE, ARCHITECTURE_ARM64);
#endif
}

TEST(RuntimeScope, Names) {
        static const struct {
                RuntimeScope scope;
                const char *name, *option;
        } cases[] = {
                {RUNTIME_SCOPE_SYSTEM, "system", "--system"},
                {RUNTIME_SCOPE_USER, "user", "--user"},
                {RUNTIME_SCOPE_GLOBAL, "global", "--global"},
        };
        for (const auto &c : cases) {
                EXPECT_STREQ(runtime_scope_to_string(c.scope), c.name);
                EXPECT_STREQ(runtime_scope_cmdline_option_to_string(c.scope), c.option);
                EXPECT_EQ(runtime_scope_from_string(c.name), c.scope);
        }
        EXPECT_EQ(runtime_scope_to_string(_RUNTIME_SCOPE_MAX), nullptr);
        EXPECT_EQ(runtime_scope_cmdline_option_to_string(_RUNTIME_SCOPE_MAX), nullptr);
        EXPECT_EQ(runtime_scope_cmdline_option_to_string(RuntimeScope(-1)), nullptr);
        EXPECT_EQ(runtime_scope_from_string("--user"), -EINVAL);
        EXPECT_EQ(runtime_scope_from_string("System"), -EINVAL);
}

} // namespace

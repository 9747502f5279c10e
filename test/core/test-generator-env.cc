// The environment generators run with: the manager's scope and boot facts, and what detection finds of the
// machine, on made-up evidence in a sandbox whose PID 1 the test is.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "env-util.h"
#include "files.h"
#include "initrd-util.h"
#include "manager.h"
#include "sandbox.h"
#include "strv.h"
#include "virt-evidence.h"

namespace {

constexpr auto kTestRun = ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR);

// The architecture's name for the kernel's machine names of the machines the tests run on.
std::string running_architecture() {
        struct utsname u;
        EXPECT_EQ(uname(&u), 0);
        const std::map<std::string, std::string> names = {{"x86_64", "x86-64"}, {"aarch64", "arm64"}};
        auto it = names.find(u.machine);
        return it == names.end() ? "" : it->second;
}

TEST(GeneratorEnvironment, ScopeBootAndMachine) {
        const std::string arch = running_architecture();
        if (arch.empty())
                GTEST_SKIP() << "no expected name for this machine";
        struct Row {
                const char *what;
                RuntimeScope scope;
                bool initrd;
                unsigned soft_reboots;
                int first_boot;        // -1: undetermined
                const char *container; // $container of PID 1
                vxtest::Evidence evidence;
                std::vector<const char *> transient; // the manager's variables for its children
                std::map<std::string, std::string> want;
                std::vector<const char *> absent;
        } const rows[] = {
                {"user manager",
                 RUNTIME_SCOPE_USER,
                 true,
                 2,
                 1,
                 "",
                 {},
                 {},
                 {{"VEXMORA_SCOPE", "user"}},
                 {"VEXMORA_IN_INITRD", "VEXMORA_SOFT_REBOOTS_COUNT", "VEXMORA_FIRST_BOOT", "VEXMORA_VIRTUALIZATION"}},
                {"bare metal",
                 RUNTIME_SCOPE_SYSTEM,
                 false,
                 0,
                 -1,
                 "",
                 {},
                 {},
                 {{"VEXMORA_SCOPE", "system"}, {"VEXMORA_IN_INITRD", "0"}},
                 {"VEXMORA_SOFT_REBOOTS_COUNT", "VEXMORA_FIRST_BOOT", "VEXMORA_VIRTUALIZATION"}},
                {"initrd of a virtual machine",
                 RUNTIME_SCOPE_SYSTEM,
                 true,
                 3,
                 0,
                 "",
                 {{"/sys/class/dmi/id/sys_vendor", "QEMU"}},
                 {},
                 {{"VEXMORA_IN_INITRD", "1"},
                  {"VEXMORA_SOFT_REBOOTS_COUNT", "3"},
                  {"VEXMORA_FIRST_BOOT", "0"},
                  {"VEXMORA_VIRTUALIZATION", "vm:qemu"}},
                 {}},
                // The container is told before the machine; names already there are replaced, others kept.
                {"container",
                 RUNTIME_SCOPE_SYSTEM,
                 false,
                 0,
                 1,
                 "podman",
                 {{"/sys/class/dmi/id/sys_vendor", "QEMU"}},
                 {"VEXMORA_SCOPE=user", "VEXMORA_VIRTUALIZATION=vm:stale", "VEXMORA_ARCHITECTURE=stale", "KEPT=1"},
                 {{"VEXMORA_SCOPE", "system"},
                  {"VEXMORA_FIRST_BOOT", "1"},
                  {"VEXMORA_VIRTUALIZATION", "container:podman"},
                  {"KEPT", "1"}},
                 {}},
        };
        for (const Row &row : rows) {
                SCOPED_TRACE(row.what);
                vxtest::run_in_sandbox({}, [&](vxtest::Sandbox &) {
                        ASSERT_EQ(getpid(), 1);
                        ASSERT_EQ(setenv("container", row.container, 1), 0);
                        ASSERT_NO_FATAL_FAILURE(vxtest::fake_sys_and_proc());
                        ASSERT_NO_FATAL_FAILURE(vxtest::put_evidence(row.evidence));
                        in_initrd_force(row.initrd);
                        vxtest::make_dirs("/run/user/0");
                        ASSERT_EQ(setenv("XDG_RUNTIME_DIR", "/run/user/0", 1), 0);

                        Manager *m = nullptr;
                        ASSERT_EQ(manager_new(row.scope, kTestRun, &m), 0);
                        m->soft_reboots_count = row.soft_reboots;
                        m->first_boot = row.first_boot;
                        std::vector<const char *> transient = row.transient;
                        transient.push_back(nullptr);
                        strv_free(m->transient_environment);
                        m->transient_environment = strv_copy(const_cast<char **>(transient.data()));
                        ASSERT_TRUE(m->transient_environment);

                        OwnedStrv env;
                        ASSERT_EQ(build_generator_environment(m, env.put()), 0);
                        std::map<std::string, std::string> want = row.want;
                        want["VEXMORA_ARCHITECTURE"] = arch;
                        for (const auto &[name, value] : want)
                                EXPECT_STREQ(strv_env_get(env.get(), name.c_str()), value.c_str()) << name;
                        for (const char *name : row.absent)
                                EXPECT_EQ(strv_env_get(env.get(), name), nullptr) << name;
                        // Each name once.
                        for (const auto &[name, value] : want) {
                                size_t n = 0;
                                for (const char *e : strv_range(env.get()))
                                        n += std::string(e).starts_with(name + "=");
                                EXPECT_EQ(n, 1u) << name;
                        }
                        manager_free(m);
                });
        }
}

} // namespace

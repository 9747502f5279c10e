// A real OOM kill in a unit's cgroup on a real manager: the kernel kills the process that outgrows
// MemoryMax=, and with the default OOMPolicy=stop the unit fails with result oom-kill.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bus-error.h"
#include "cgroup-guest.h"
#include "cgroup-setup.h"
#include "sandbox.h"
#include "scope.h"
#include "service-machine.h"
#include "string-util.h"

namespace {

constexpr uint64_t kMemoryMax = 32u << 20;

// The manager's root is a scratch cgroup with the memory controller for its children.
struct Scratch : vxtest::ScratchCgroup {
        Scratch() : ScratchCgroup("/vx-oom-", "+memory +pids") {}
};

struct OomMachine : Scratch, vxtest::ServiceMachine {
        OomMachine() : ServiceMachine(VX_VM_EXECUTOR_PROGRAM) {
                std::string transient = scratch / "transient";
                std::filesystem::create_directories(transient);
                EXPECT_EQ(free_and_strdup(&m->lookup_paths.transient, transient.c_str()), 1);
        }
        static void limit(Unit *u) {
                CGroupContext *c = unit_get_cgroup_context(u);
                c->memory_accounting = true;
                c->memory_max = kMemoryMax;
        }
};

// Touches memory a megabyte at a time until the kernel kills it.
[[noreturn]] void hog() {
        for (;;) {
                char *p = static_cast<char *>(malloc(1 << 20));
                if (!p)
                        _exit(3);
                memset(p, 1, 1 << 20);
        }
}

TEST(OomInGuest, ServiceFailsWithOomKill) {
        OomMachine mc;
        ASSERT_NE(mc.m, nullptr);
        // A shell doubling a string: the guest has busybox and no other interpreter.
        std::string script = mc.scratch / "hog.sh";
        vxtest::write_file(script, "s=x\nwhile :; do s=\"$s$s\"; done\n");
        Service *s = mc.load("hog.service",
                             "ExecStart=/bin/busybox sh " + script + "\nMemoryAccounting=yes\nMemoryMax=32M\n");
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->cgroup_context.memory_max, kMemoryMax);
        EXPECT_EQ(s->oom_policy, OOM_STOP);
        ASSERT_EQ(mc.job(s, JOB_START), 0);
        mc.run_until([&] { return !s->meta.job && s->state == SERVICE_FAILED; }, 60 * USEC_PER_SEC);
        EXPECT_EQ(s->state, SERVICE_FAILED) << mc.log;
        EXPECT_STREQ(service_result_to_string(s->result), "oom-kill") << mc.log;
        EXPECT_LOGGED(mc.log, "hog.service: A process of this unit has been killed by the OOM killer.");
        EXPECT_LOGGED(mc.log, "hog.service: Changed running -> stop-sigterm");
        CGroupRuntime *crt = unit_get_cgroup_runtime(&s->meta);
        ASSERT_NE(crt, nullptr);
        EXPECT_GE(crt->oom_kill_last, 1u);
}

TEST(OomInGuest, ScopeFailsWithOomKill) {
        OomMachine mc;
        ASSERT_NE(mc.m, nullptr);
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
                sigset_t none;
                sigemptyset(&none);
                sigprocmask(SIG_SETMASK, &none, nullptr);
                close(go[1]);
                char c;
                // Only once the scope holds it, so the kill is the scope's.
                if (read(go[0], &c, 1) != 1)
                        vxtest::exit_child(2);
                hog();
        }
        // A second process the OOM killer spares: the kill leaves the scope with something to stop, so that it
        // stops rather than finding its cgroup empty already.
        pid_t spared = fork();
        ASSERT_GE(spared, 0);
        if (spared == 0) {
                sigset_t none;
                sigemptyset(&none);
                sigprocmask(SIG_SETMASK, &none, nullptr);
                close(go[1]);
                vxtest::write_file("/proc/self/oom_score_adj", "-1000");
                for (;;)
                        pause();
        }
        close(go[0]);
        Unit *u = nullptr;
        mc.call([&] {
                ASSERT_GE(manager_load_unit_prepare(mc.m, "hog.scope", nullptr, nullptr, &u), 0);
                ASSERT_EQ(unit_make_transient(u), 0);
                OomMachine::limit(u);
                EXPECT_GE(unit_watch_pid(u, child, /* exclusive= */ false), 0);
                EXPECT_GE(unit_watch_pid(u, spared, /* exclusive= */ false), 0);
                manager_dispatch_load_queue(mc.m);
        });
        ASSERT_NE(u, nullptr);
        ASSERT_EQ(u->load_state, UNIT_LOADED) << mc.log;
        Scope *sc = reinterpret_cast<Scope *>(u);
        EXPECT_EQ(sc->oom_policy, OOM_STOP);
        vx_bus_error error = {};
        BusErrorGuard error_guard{&error};
        mc.call([&] {
                EXPECT_EQ(manager_add_job_full(mc.m, JOB_START, u, JOB_REPLACE, TransactionAddFlags(0), nullptr, &error,
                                               nullptr),
                          0);
        });
        mc.run_until([&] { return !u->job; });
        ASSERT_EQ(sc->state, SCOPE_RUNNING) << mc.log;
        ASSERT_EQ(write(go[1], "x", 1), 1);
        close(go[1]);
        mc.run_until([&] { return sc->state == SCOPE_FAILED; }, 60 * USEC_PER_SEC);
        EXPECT_EQ(sc->state, SCOPE_FAILED) << mc.log;
        EXPECT_STREQ(scope_result_to_string(sc->result), "oom-kill") << mc.log;
        EXPECT_LOGGED(mc.log, "hog.scope: A process of this unit has been killed by the OOM killer.");
        EXPECT_LOGGED(mc.log, "hog.scope: Changed running -> stop-sigterm");
        (void) waitpid(child, nullptr, 0);
        (void) waitpid(spared, nullptr, 0);
}

} // namespace

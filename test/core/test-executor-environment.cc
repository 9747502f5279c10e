// The environment a unit's process gets, read from the process: the merge of the manager's environment,
// PassEnvironment=, Environment=, EnvironmentFile= and ExecSearchPath=, UnsetEnvironment= after it; and
// the variables of supervision, with the manager killing a service that stops its keep-alives.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "executor-machine.h"
#include "log-capture.h"
#include "time-util.h"

namespace {

using vxtest::ExecutorMachine;

struct Machine : ExecutorMachine {
        Machine() : ExecutorMachine(VX_EXECUTOR_PATH) {}
};

// NAME=value lines, or NUL-separated entries, by name.
std::map<std::string, std::string> variables(const std::string &text, char separator = '\n') {
        std::map<std::string, std::string> vars;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line, separator);)
                if (size_t eq = line.find('='); eq != std::string::npos)
                        vars[line.substr(0, eq)] = line.substr(eq + 1);
        return vars;
}

std::optional<std::string> lookup(const std::map<std::string, std::string> &vars, const std::string &name) {
        auto it = vars.find(name);
        return it == vars.end() ? std::nullopt : std::optional(it->second);
}

// Later sources win: the manager's environment, the executor's own variables, the search path,
// PassEnvironment=, Environment=, the files; UnsetEnvironment= then removes names (the executor's own
// too) and exact assignments. Nothing of the manager's process environment comes along unasked.
TEST(ExecutorEnvironment, MergeOrderAndRemovals) {
        vxtest::run_in_cgroup_sandbox([&] {
                ASSERT_EQ(setenv("VX_PASSED", "from-manager", 1), 0);
                ASSERT_EQ(setenv("VX_OVERRIDDEN", "from-manager", 1), 0);
                ASSERT_EQ(setenv("VX_NOT_PASSED", "from-manager", 1), 0);
                ASSERT_EQ(unsetenv("VX_ABSENT"), 0);
                Machine mc;
                std::string file = mc.scratch.file("env", "VX_FILE=file\nVX_BOTH=file\n");
                auto run =
                        mc.start("env.service", "PassEnvironment=VX_PASSED VX_ABSENT VX_OVERRIDDEN\n"
                                                "Environment=VX_OVERRIDDEN=unit VX_BOTH=unit VX_GONE=1 VX_PAIR=kept\n"
                                                "EnvironmentFile=-/nonexistent/env\n"
                                                "EnvironmentFile=" +
                                                        file +
                                                        "\n"
                                                        "UnsetEnvironment=VX_GONE VX_PAIR=other INVOCATION_ID\n"
                                                        "ExecSearchPath=/tmp/vxbin:/usr/bin:/bin\n"
                                                        "ExecStart=/usr/bin/env\n");
                ASSERT_NE(run.s, nullptr);
                ASSERT_EQ(run.s->result, SERVICE_SUCCESS) << run.err << mc.log;
                auto vars = variables(run.out);
                const struct {
                        const char *name;
                        std::optional<std::string> value;
                } rows[] = {
                        {"VX_PASSED", "from-manager"},
                        {"VX_ABSENT", std::nullopt},
                        {"VX_OVERRIDDEN", "unit"},
                        {"VX_BOTH", "file"},
                        {"VX_FILE", "file"},
                        {"VX_GONE", std::nullopt},
                        {"VX_PAIR", "kept"},
                        {"VX_NOT_PASSED", std::nullopt},
                        {"INVOCATION_ID", std::nullopt},
                        {"PATH", "/tmp/vxbin:/usr/bin:/bin"},
                };
                for (const auto &row : rows)
                        EXPECT_EQ(lookup(vars, row.name), row.value) << row.name << "\n" << run.out;
        });
}

// A missing environment file fails the start unless it is marked optional.
TEST(ExecutorEnvironment, MissingEnvironmentFileFailsTheStart) {
        vxtest::run_in_cgroup_sandbox([&] {
                Machine mc;
                auto run = mc.start("env.service", "EnvironmentFile=/nonexistent/env\nExecStart=/bin/true\n");
                ASSERT_NE(run.s, nullptr);
                EXPECT_EQ(run.s->result, SERVICE_FAILURE_RESOURCES);
                EXPECT_LOGGED(mc.log, "env.service: Failed to load environment files: No such file or directory");
        });
}

// The main process of a service with WatchdogSec= learns the interval and that it is meant for it, and
// keeps the service running by its keep-alives; a control process gets no interval. The notification
// socket and the invocation are named as the manager has them.
TEST(ExecutorEnvironment, WatchdogAndNotificationVariables) {
        vxtest::run_in_cgroup_sandbox([&] {
                Machine mc;
                std::string pre = mc.scratch / "pre";
                Service *s = mc.load("wd.service", "Type=notify\nWatchdogSec=1s\n"
                                                   "ExecStartPre=/bin/sh -c 'env > " +
                                                           pre +
                                                           "'\n"
                                                           "ExecStart=" VX_NOTIFY_READY_PATH " --watchdog\n");
                ASSERT_NE(s, nullptr);
                ASSERT_EQ(mc.job(s, JOB_START), 0);
                mc.run_until_state(s, SERVICE_RUNNING);
                pid_t main = s->main_pid.pid;
                auto vars = variables(vxtest::read_file("/proc/" + std::to_string(main) + "/environ"), '\0');
                EXPECT_EQ(lookup(vars, "WATCHDOG_PID"), std::to_string(main));
                EXPECT_EQ(lookup(vars, "WATCHDOG_USEC"), "1000000");
                EXPECT_EQ(lookup(vars, "NOTIFY_SOCKET"), std::string(mc.m->notify_socket));
                EXPECT_EQ(lookup(vars, "INVOCATION_ID"), std::string(s->meta.invocation_id_string));
                EXPECT_EQ(lookup(vars, "LISTEN_FDS"), std::nullopt);
                auto pre_vars = variables(vxtest::read_file(pre));
                EXPECT_EQ(lookup(pre_vars, "WATCHDOG_USEC"), std::nullopt);
                EXPECT_EQ(lookup(pre_vars, "NOTIFY_SOCKET"), std::nullopt);

                // Keep-alives for longer than an interval, and the service still runs.
                usec_t started = now(CLOCK_MONOTONIC);
                mc.run_until([&] {
                        return s->state != SERVICE_RUNNING ||
                               s->watchdog_timestamp.monotonic > started + 1500 * USEC_PER_MSEC;
                });
                EXPECT_EQ(s->state, SERVICE_RUNNING) << mc.log;
                EXPECT_EQ(s->main_pid.pid, main);
        });
}

// Ready, then silent: the manager's watchdog ends the service with the result "watchdog", also on a
// manager whose switch was left as it was made. The abort it sends leaves no core file behind.
TEST(ExecutorEnvironment, MissedKeepAliveKillsTheService) {
        vxtest::run_in_cgroup_sandbox([&] {
                Machine mc;
                Service *s = mc.load("wd.service", "Type=notify\nWatchdogSec=300ms\nLimitCORE=0\n"
                                                   "ExecStart=" VX_NOTIFY_READY_PATH " --stay\n");
                ASSERT_NE(s, nullptr);
                ASSERT_EQ(mc.job(s, JOB_START), 0);
                mc.run_until_state(s, SERVICE_RUNNING);
                mc.run_until_state(s, SERVICE_FAILED);
                EXPECT_EQ(s->result, SERVICE_FAILURE_WATCHDOG);
                EXPECT_LOGGED(mc.log, "wd.service: Watchdog timeout (limit 300ms)!");
        });
}

} // namespace

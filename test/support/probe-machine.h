// A ServiceMachine whose services run a probe program (test/core/sandbox-probe.cc) that tries what a
// unit's settings forbid and reports, one line per action, how each attempt went. Make one inside
// run_in_cgroup_sandbox(): its private /run holds the copy of the probe that the services run.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dev-setup.h"
#include "files.h"
#include "process-util.h"
#include "service-machine.h"
#include "user-util.h"

namespace vxtest {

struct ProbeMachine : ServiceMachine {
        std::string probe_path;
        unsigned runs = 0;

        ProbeMachine(const char *executor, const char *probe)
            : ServiceMachine(executor), probe_path(reachable_copy(probe)) {
                // Where a PrivatePIDs= unit's executor reports the process it handed over to.
                EXPECT_EQ(manager_setup_pidref_transport_fd(m), 0);
                // The process of a PrivatePIDs= unit is ours once the executor has handed it over and
                // ended, as it is PID 1's on a booted system.
                EXPECT_EQ(make_reaper_process(true), 0);
                // What inaccessible paths are covered with, made by the manager at start-up.
                make_dirs("/run/vexmora");
                EXPECT_EQ(make_inaccessible_nodes("/run/vexmora", UID_INVALID, GID_INVALID), 0);
        }

        // A checkout below /tmp or /var/tmp is hidden from units with a private /tmp (PrivateTmp=,
        // DynamicUser=), which would fail with 203 before the probe ran; no setting the tests use hides
        // /run. (A probe linked against the build's libraries still loads them from the build tree.)
        static std::string reachable_copy(const char *probe) {
                std::string dir = "/run/vx-probe", copy = dir + "/" + std::filesystem::path(probe).filename().string();
                make_dirs(dir);
                write_file(copy, read_file(probe), 0755);
                return copy;
        }

        struct Run {
                Service *service = nullptr;
                std::map<std::string, std::string> out; // action → what the probe reported
                std::string err;                        // the executor's and the probe's standard error
                int status = -1;                        // the exit status of the command
        };

        // Starts a oneshot service with the [Service] settings (lines, each ending in a newline) whose
        // command is the probe with the actions, prefixed with prefix ("+", "!"), and runs it to its end.
        // "{dir}" in the settings and actions stands for a fresh directory anyone may write to, which
        // holds a file "marker".
        Run probe(std::string settings, const std::vector<std::string> &actions, const std::string &prefix = "") {
                unsigned n = runs++;
                std::string name = "probe" + std::to_string(n), dir = scratch / ("dir" + std::to_string(n));
                make_dir(dir, 01777);
                EXPECT_EQ(chmod(dir.c_str(), 01777), 0);
                write_file(dir + "/marker", "");
                for (size_t at; (at = settings.find("{dir}")) != std::string::npos;)
                        settings.replace(at, 5, dir);
                std::string out = scratch / (name + ".out"), err = scratch / (name + ".err");
                std::string command = prefix + probe_path;
                std::map<std::string, std::string> named; // the action as the probe got it → as given
                for (const std::string &a : actions) {
                        std::string given = a;
                        if (size_t at = given.find("{dir}"); at != std::string::npos)
                                given.replace(at, 5, dir);
                        named[given] = a;
                        command += " " + given;
                }
                Run r;
                r.service = load((name + ".service").c_str(), "Type=oneshot\nStandardOutput=truncate:" + out +
                                                                      "\nStandardError=truncate:" + err + "\n" +
                                                                      settings + "ExecStart=" + command + "\n");
                if (!r.service)
                        return r;
                EXPECT_EQ(job(r.service, JOB_START), 0) << log;
                run_until([&] { return !r.service->meta.job; });
                const ExecStatus &st = r.service->main_exec_status;
                r.status = st.code == CLD_EXITED ? st.status : 128 + st.status;
                std::istringstream lines(access(out.c_str(), F_OK) == 0 ? read_file(out) : std::string());
                for (std::string line; std::getline(lines, line);) {
                        size_t sp = line.find(' ');
                        std::string key = line.substr(0, sp);
                        if (auto it = named.find(key); it != named.end())
                                key = it->second;
                        r.out[key] = sp == std::string::npos ? "" : line.substr(sp + 1);
                }
                r.err = access(err.c_str(), F_OK) == 0 ? read_file(err) : "";
                return r;
        }
};

// One attempt of a row: what the probe reports with the row's settings and without them ("!x": anything
// but x).
struct ProbeAttempt {
        std::string action;
        std::string with, without;
};

struct ProbeRow {
        const char *name;
        std::string settings;
        std::vector<ProbeAttempt> attempts;
};

// Runs each row's probe twice in one machine, with the row's settings and with none.
inline void run_probe_rows(ProbeMachine &mc, const std::vector<ProbeRow> &rows) {
        auto check = [](const std::string &got, const std::string &want, const std::string &what) {
                if (want.starts_with("!"))
                        EXPECT_NE(got, want.substr(1)) << what;
                else
                        EXPECT_EQ(got, want) << what;
        };
        for (const ProbeRow &row : rows) {
                SCOPED_TRACE(row.name);
                std::vector<std::string> actions;
                for (const ProbeAttempt &a : row.attempts)
                        actions.push_back(a.action);
                auto with = mc.probe(row.settings, actions), without = mc.probe("", actions);
                ASSERT_EQ(with.status, 0) << with.err << mc.log;
                ASSERT_EQ(without.status, 0) << without.err;
                for (const ProbeAttempt &a : row.attempts) {
                        check(with.out[a.action], a.with, a.action + " with the setting");
                        check(without.out[a.action], a.without, a.action + " without it");
                }
        }
}

} // namespace vxtest

// ConfirmSpawn=: real services started by a real manager through the executor, asked on a
// pseudo-terminal the test plays as the confirm-spawn console, with the marker on a private /run.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "cgroup-sandbox.h"
#include "files.h"
#include "log-capture.h"
#include "pseudo-terminal.h"
#include "service-machine.h"
#include "service.h"

namespace {

constexpr const char *kMarker = "/run/vexmora/confirm_spawn_disabled";
constexpr const char *kPrompt = "Run it? [y,n,s,c,i] ";

struct Machine : vxtest::ServiceMachine {
        Machine() : ServiceMachine(VX_EXECUTOR_PATH) {}

        // Runs the service once, the console answering as the script says; returns what it showed.
        std::string start(Service *s, std::vector<std::pair<std::string, std::string>> script, int master) {
                vxtest::ScriptedTerminal console(master, std::move(script));
                EXPECT_EQ(job(s, JOB_START), 0) << log;
                run_until([&] { return !s->meta.job && IN_SET(s->state, SERVICE_DEAD, SERVICE_FAILED); });
                return console.output();
        }
};

bool nothing_to_read(int fd) {
        struct pollfd p = {fd, POLLIN, 0};
        return poll(&p, 1, 0) == 0;
}

TEST(ExecutorConfirm, AnswerDecidesWhetherTheCommandRuns) {
        struct Case {
                const char *keys; // typed one per prompt; "x" and "i" show the help and the information
                bool runs;
                ServiceResult result;
                int status;
                bool marker;
        };
        const Case cases[] = {
                {"xiy", true, SERVICE_SUCCESS, 0, false},
                {"n", false, SERVICE_FAILURE_EXIT_CODE, 221, false},
                {"s", false, SERVICE_SUCCESS, 0, false},
                {"c", true, SERVICE_SUCCESS, 0, true},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.keys);
                vxtest::run_in_cgroup_sandbox([&] {
                        vxtest::mount_tmpfs("/run");
                        vxtest::Pty tty;
                        Machine mc;
                        mc.m->confirm_spawn = tty.path.c_str();
                        std::string ran = mc.scratch / "ran";
                        // The second argument holds an escape sequence, which reaches the console quoted.
                        Service *s = mc.load("a.service", "Type=oneshot\nExecStart=/bin/sh -c 'echo x >> " + ran +
                                                                  "' \"\\x1b[2J\"\n");
                        ASSERT_NE(s, nullptr);
                        std::vector<std::pair<std::string, std::string>> script;
                        for (const char *k = c.keys; *k; k++)
                                script.emplace_back(kPrompt, std::string(1, *k));
                        std::string shown = mc.start(s, script, tty.master.get());

                        EXPECT_NE(shown.find("a.service wants to run: /bin/sh -c "), std::string::npos) << shown;
                        EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown;
                        EXPECT_EQ(s->result, c.result) << mc.log;
                        EXPECT_EQ(s->main_exec_status.status, c.status) << mc.log;
                        EXPECT_EQ(access(ran.c_str(), F_OK) == 0, c.runs);
                        EXPECT_EQ(access(kMarker, F_OK) == 0, c.marker);
                        if (c.keys[0] == 'x') {
                                EXPECT_NE(shown.find("n  do not run it"), std::string::npos) << shown;
                                EXPECT_NE(shown.find("Unit: a.service"), std::string::npos) << shown;
                        }
                        if (!c.marker)
                                return;
                        vxtest::read_until(tty.master.get(), "nothing more is asked.\r\n");
                        // Asked no more: the next start runs at once, with nothing shown.
                        std::string again = mc.start(s, {}, tty.master.get());
                        EXPECT_EQ(s->result, SERVICE_SUCCESS) << mc.log;
                        EXPECT_EQ(vxtest::read_file(ran), "x\nx\n");
                        EXPECT_TRUE(nothing_to_read(tty.master.get()));
                });
        }
}

// A console that is no terminal cannot be asked: the command runs, and the warning names the setting.
TEST(ExecutorConfirm, UnaskableConsoleRunsTheCommandWithAWarning) {
        vxtest::run_in_cgroup_sandbox([&] {
                vxtest::mount_tmpfs("/run");
                Machine mc;
                std::string out = mc.scratch / "out", err = mc.scratch / "err";
                // A character device that is no terminal passes the manager's check.
                mc.m->confirm_spawn = "/dev/null";
                Service *s = mc.load("a.service", "Type=oneshot\nStandardOutput=file:" + out + "\nStandardError=file:" +
                                                          err + "\nExecStart=/bin/echo ran\n");
                ASSERT_NE(s, nullptr);
                EXPECT_EQ(mc.job(s, JOB_START), 0);
                mc.run_until([&] { return !s->meta.job; });
                EXPECT_EQ(s->result, SERVICE_SUCCESS) << mc.log;
                EXPECT_EQ(vxtest::read_file(out), "ran\n");
                EXPECT_EQ(access(kMarker, F_OK), -1);
                EXPECT_LOGGED(mc.log, "ConfirmSpawn=: cannot ask on /dev/null, running /bin/echo without confirmation");
        });
}

} // namespace

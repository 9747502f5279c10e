// UtmpIdentifier= and UtmpMode= on real services started through the executor: the start records the
// executor writes for the command's process and the exit record the manager writes when it ends, in a
// scratch utmp and wtmp of the sandbox's own.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>
#include <utmpx.h>

#include <string>
#include <vector>

#include "cgroup-sandbox.h"
#include "files.h"
#include "login-records.h"
#include "pseudo-terminal.h"
#include "service-machine.h"

namespace {

using vxtest::read_login_records;

struct Machine : vxtest::ServiceMachine {
        Machine() : ServiceMachine(VX_EXECUTOR_PATH) {
                // /var/run usually leads to the sandbox's private /run.
                struct stat st;
                EXPECT_EQ(lstat("/var/run", &st), 0);
                if (!S_ISLNK(st.st_mode))
                        vxtest::mount_tmpfs("/var/run");
                vxtest::mount_tmpfs("/var/log");
                vxtest::write_file("/var/run/utmp", "");
                vxtest::write_file("/var/log/wtmp", "");
        }
};

std::string field(const char *f, size_t n) {
        return std::string(f, strnlen(f, n));
}
#define FIELD(r, name) field((r).name, sizeof((r).name))

// Runs a oneshot service with the settings whose command exits with 7, and returns its PID. The files
// are in the sandbox's /tmp, which a user other than root can write too.
pid_t run_service(Machine &mc, const std::string &settings) {
        const std::string pid_file = "/tmp/vx-utmp-pid", script = "/tmp/vx-utmp-command";
        vxtest::write_file(script, "echo $$ >" + pid_file + "\nexit 7\n", 0755);
        Service *s = mc.load("u.service", "Type=oneshot\n" + settings + "ExecStart=/bin/sh " + script + "\n");
        if (!s)
                return -1;
        EXPECT_EQ(mc.job(s, JOB_START), 0);
        mc.run_until([&] { return !s->meta.job; });
        EXPECT_EQ(s->state, SERVICE_FAILED) << mc.log;
        return atoi(vxtest::read_file(pid_file).c_str());
}

// Each mode writes its kinds of start record under the identifier's last four characters, with the
// user in the user record; the exit record replaces the entry in utmp and follows in wtmp.
TEST(ExecutorUtmp, StartAndExitRecordsOfEachMode) {
        struct Row {
                const char *settings;
                std::vector<short> start_types;
                const char *user; // of the user record
        } const rows[] = {
                {"", {INIT_PROCESS}, ""},
                {"UtmpMode=init\n", {INIT_PROCESS}, ""},
                {"UtmpMode=login\n", {INIT_PROCESS, LOGIN_PROCESS}, ""},
                {"UtmpMode=user\n", {INIT_PROCESS, LOGIN_PROCESS, USER_PROCESS}, "root"},
                {"UtmpMode=user\nUser=nobody\n", {INIT_PROCESS, LOGIN_PROCESS, USER_PROCESS}, "nobody"},
        };
        for (const Row &row : rows)
                vxtest::run_in_cgroup_sandbox([&] {
                        SCOPED_TRACE(row.settings);
                        Machine mc;
                        pid_t pid = run_service(mc, std::string("UtmpIdentifier=vx-session9\n") + row.settings);
                        ASSERT_GT(pid, 0);

                        std::vector<struct utmpx> wtmp = read_login_records("/var/log/wtmp");
                        ASSERT_EQ(wtmp.size(), row.start_types.size() + 1);
                        for (size_t i = 0; i < wtmp.size(); i++) {
                                SCOPED_TRACE(i);
                                EXPECT_EQ(wtmp[i].ut_pid, pid);
                                EXPECT_EQ(FIELD(wtmp[i], ut_id), "ion9");
                                EXPECT_EQ(FIELD(wtmp[i], ut_line), "~");
                                if (i < row.start_types.size()) {
                                        EXPECT_EQ(wtmp[i].ut_type, row.start_types[i]);
                                        EXPECT_EQ(FIELD(wtmp[i], ut_user),
                                                  wtmp[i].ut_type == USER_PROCESS ? row.user : "");
                                }
                        }
                        EXPECT_EQ(wtmp.back().ut_type, DEAD_PROCESS);
                        EXPECT_EQ(wtmp.back().ut_exit.e_termination, CLD_EXITED);
                        EXPECT_EQ(wtmp.back().ut_exit.e_exit, 7);

                        std::vector<struct utmpx> utmp = read_login_records("/var/run/utmp");
                        ASSERT_EQ(utmp.size(), 1u);
                        EXPECT_EQ(utmp[0].ut_type, DEAD_PROCESS);
                        EXPECT_EQ(utmp[0].ut_pid, pid);
                        EXPECT_EQ(utmp[0].ut_exit.e_exit, 7);
                });
}

// The terminal the unit is on is the record's line, named below /dev.
TEST(ExecutorUtmp, TerminalIsTheLine) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                vxtest::Pty pty;
                ASSERT_EQ(pty.path.rfind("/dev/", 0), 0u) << pty.path;
                pid_t pid = run_service(mc, "UtmpIdentifier=pty\nTTYPath=" + pty.path + "\nTTYReset=yes\n");
                ASSERT_GT(pid, 0);
                std::vector<struct utmpx> wtmp = read_login_records("/var/log/wtmp");
                ASSERT_EQ(wtmp.size(), 2u);
                EXPECT_EQ(wtmp[0].ut_type, INIT_PROCESS);
                EXPECT_EQ(FIELD(wtmp[0], ut_line), pty.path.substr(5));
                EXPECT_EQ(FIELD(wtmp[0], ut_id), "pty");
        });
}

} // namespace

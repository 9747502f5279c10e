// The command line a unit's process is executed with, read from the process: $VAR and ${VAR}
// expanded against its environment, the prefixes "+", "!", "!!", ":", "-" and "@", and a bare name
// found along ExecSearchPath= or the default search path.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "executor-machine.h"
#include "log-capture.h"

namespace {

using vxtest::ExecutorMachine;

struct Machine : ExecutorMachine {
        Machine() : ExecutorMachine(VX_EXECUTOR_PATH) {}
};

// Prints each argument after the script's own in brackets, one a line.
constexpr const char *kShowArgs = "/bin/sh -c 'for a; do echo \"[$a]\"; done' sh";

// "$VAR" alone is split into words, "${VAR}" stays one, "$$" is a dollar; an unset variable is
// logged by name and gives nothing; ":" leaves the line as written. No value reaches the log.
TEST(ExecutorCommand, ExpansionAgainstTheFinalEnvironment) {
        vxtest::run_in_cgroup_sandbox([&] {
                Machine mc;
                std::string defaults = mc.scratch.file("foo", "FOO_OPTS=\"--alpha --beta\"\n");
                const std::string env = "Environment=ONE=a \"TWO=b c\" \"QUOTED=x 'y z'\"\n"
                                        "EnvironmentFile=-" +
                                        defaults + "\n";
                struct Row {
                        const char *args;
                        const char *out;
                } rows[] = {
                        {" $TWO ${TWO} pre${ONE}post $UNSET ${UNSET} $$ONE $QUOTED $FOO_OPTS",
                         "[b]\n[c]\n[b c]\n[preapost]\n[]\n[$ONE]\n[x]\n[y z]\n[--alpha]\n[--beta]\n"},
                        {" $TWO ${ONE} $$", "[$TWO]\n[${ONE}]\n[$$]\n"},
                };
                auto run = mc.start("expand.service", env + "ExecStart=" + kShowArgs + rows[0].args + "\n");
                ASSERT_NE(run.s, nullptr);
                EXPECT_EQ(run.out, rows[0].out) << run.err;
                EXPECT_LOGGED(run.err, "Referenced but unset environment variable evaluates to an empty string: UNSET");
                EXPECT_EQ(run.err.find("--alpha"), std::string::npos) << run.err;
                EXPECT_EQ(mc.log.find("--alpha"), std::string::npos);

                run = mc.start("verbatim.service", env + "ExecStart=:" + kShowArgs + rows[1].args + "\n");
                ASSERT_NE(run.s, nullptr);
                EXPECT_EQ(run.out, rows[1].out) << run.err;
        });
}

// "+" runs with the manager's privileges and outside the sandbox; "!" inside the sandbox, as root;
// "!!" as a plain command where the kernel has ambient capabilities.
TEST(ExecutorCommand, PrivilegePrefixes) {
        vxtest::run_in_cgroup_sandbox([&] {
                Machine mc;
                std::string ro = mc.scratch / "ro";
                vxtest::make_dirs(ro);
                std::string show = "/bin/sh -c 'grep -E \"^(Uid|CapBnd|NoNewPrivs|Seccomp):\" /proc/self/status | "
                                   "while read k v rest; do printf \"%%s %%s \" $k $v; done; test -w " +
                                   ro + " && echo writable || echo read-only'\n";
                auto run = mc.start("prefix.service", "User=vxa\nCapabilityBoundingSet=CAP_KILL\nNoNewPrivileges=yes\n"
                                                      "SystemCallFilter=~sethostname\nReadOnlyPaths=" +
                                                              ro + "\nStandardOutput=append:" + mc.out +
                                                              "\nExecStartPre=+" + show + "ExecStartPre=!" + show +
                                                              "ExecStartPre=!!" + show + "ExecStart=" + show);
                ASSERT_NE(run.s, nullptr);
                ASSERT_EQ(run.s->result, SERVICE_SUCCESS) << run.err << mc.log;
                std::string status = vxtest::read_file("/proc/self/status");
                size_t at = status.find("CapBnd:\t");
                ASSERT_NE(at, std::string::npos);
                std::string own = status.substr(at + 8, 16);
                EXPECT_EQ(run.out, "Uid: 0 CapBnd: " + own +
                                           " NoNewPrivs: 0 Seccomp: 0 writable\n"
                                           "Uid: 0 CapBnd: 0000000000000020 NoNewPrivs: 1 Seccomp: 2 read-only\n"
                                           "Uid: 61001 CapBnd: 0000000000000020 NoNewPrivs: 1 Seccomp: 2 read-only\n"
                                           "Uid: 61001 CapBnd: 0000000000000020 NoNewPrivs: 1 Seccomp: 2 read-only\n");
        });
}

// PermissionsStartOnly=yes: the commands around the main one run as with "+" (as root, with the manager's
// capabilities, outside the sandbox), so that one may hand a directory to the unit's user; the main
// command keeps every restriction.
TEST(ExecutorCommand, PermissionsStartOnlyLeavesOnlyTheMainCommandConfined) {
        vxtest::run_in_cgroup_sandbox([&] {
                Machine mc;
                // Outside /tmp, which the main command sees a private one of.
                const std::string d = "/run/vx-pso";
                std::string show = "/bin/sh -c 'grep -E \"^(Uid|CapBnd|NoNewPrivs):\" /proc/self/status | "
                                   "while read k v rest; do printf \"%%s %%s \" $k $v; done; stat -c %%d:%%i /tmp'\n";
                auto run =
                        mc.start("pso.service", "User=vxa\nCapabilityBoundingSet=CAP_NET_BIND_SERVICE\n"
                                                "NoNewPrivileges=yes\nPrivateTmp=yes\nPermissionsStartOnly=yes\n"
                                                "StandardOutput=append:" +
                                                        mc.out + "\nExecStartPre=/bin/sh -c 'mkdir " + d +
                                                        " && chown vxa " + d + "'\nExecStartPre=" + show +
                                                        "ExecStart=" + show + "ExecStart=/bin/touch " + d + "/main\n");
                ASSERT_NE(run.s, nullptr);
                ASSERT_EQ(run.s->result, SERVICE_SUCCESS) << run.err << mc.log;
                std::string status = vxtest::read_file("/proc/self/status");
                size_t at = status.find("CapBnd:\t");
                ASSERT_NE(at, std::string::npos);
                struct stat tmp = {};
                ASSERT_EQ(stat("/tmp", &tmp), 0);
                std::string own_tmp = std::to_string(tmp.st_dev) + ":" + std::to_string(tmp.st_ino);
                std::string pre = "Uid: 0 CapBnd: " + status.substr(at + 8, 16) + " NoNewPrivs: 0 " + own_tmp + "\n";
                ASSERT_TRUE(run.out.starts_with(pre)) << run.out;
                std::string main = run.out.substr(pre.size());
                EXPECT_TRUE(main.starts_with("Uid: 61001 CapBnd: 0000000000000400 NoNewPrivs: 1 ")) << main;
                EXPECT_NE(main, "Uid: 61001 CapBnd: 0000000000000400 NoNewPrivs: 1 " + own_tmp + "\n");
                struct stat st = {};
                ASSERT_EQ(stat((d + "/main").c_str(), &st), 0);
                EXPECT_EQ(st.st_uid, vxtest::kVxaUid);
        });
}

// "-" lets a command fail without failing the unit; "@" gives the program its argv[0].
TEST(ExecutorCommand, IgnoreFailureAndArgvZero) {
        vxtest::run_in_cgroup_sandbox([&] {
                Machine mc;
                auto run = mc.start("ignore.service",
                                    "ExecStartPre=-/bin/false\nExecStart=@/bin/sh vxname -c 'echo $0'\n");
                ASSERT_NE(run.s, nullptr);
                EXPECT_EQ(run.s->result, SERVICE_SUCCESS) << run.err;
                EXPECT_EQ(run.out, "vxname\n");
                run = mc.start("strict.service", "ExecStartPre=/bin/false\nExecStart=/bin/echo ran\n");
                ASSERT_NE(run.s, nullptr);
                EXPECT_EQ(run.s->result, SERVICE_FAILURE_EXIT_CODE);
                EXPECT_EQ(run.out, "");
        });
}

// A bare name is looked up along ExecSearchPath= alone when it is set, else along the default path;
// one found nowhere fails the start with the exec status and a line naming it.
TEST(ExecutorCommand, SearchPath) {
        vxtest::run_in_cgroup_sandbox([&] {
                Machine mc;
                std::string bin = mc.scratch / "bin";
                vxtest::make_dirs(bin);
                std::string tool = bin + "/vxtool";
                vxtest::write_file(tool, "#!/bin/sh\necho \"found $0\"\n", 0755);
                struct Row {
                        std::string lines;
                        int status;
                        std::string out; // or the line logged for a failure
                } rows[] = {
                        {"ExecSearchPath=" + bin + "\nExecStart=vxtool\n", 0, "found " + tool + "\n"},
                        {"ExecStart=echo default\n", 0, "default\n"},
                        {"ExecSearchPath=" + bin + "\nExecStart=echo x\n", 203, "Failed to locate executable echo"},
                        {"ExecStart=vx-no-such-command\n", 203, "Failed to locate executable vx-no-such-command"},
                };
                int i = 0;
                for (const Row &row : rows) {
                        SCOPED_TRACE(row.lines);
                        std::string name = "search" + std::to_string(i++) + ".service";
                        auto run = mc.start(name.c_str(), row.lines);
                        ASSERT_NE(run.s, nullptr);
                        EXPECT_EQ(run.status, row.status) << run.err;
                        if (row.status == 0) {
                                EXPECT_EQ(run.out, row.out) << run.err;
                        } else {
                                EXPECT_LOGGED(run.err, row.out);
                        }
                }
        });
}

} // namespace

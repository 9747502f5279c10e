// Running directories of programs: order across directories, stopping and ignoring failures, the time
// limit, environment generators, refusing programs others can write, executing the checked file, and the
// command and directory flag names.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "alloc-util.h"
#include "exec-util.h"
#include "fd-util.h"
#include "files.h"
#include "process-util.h"
#include "sandbox.h"
#include "strv.h"
#include "temp-dir.h"

namespace {

// Directories of small shell programs that append what they were asked to a shared log.
class Programs {
      public:
        Programs() : dir_("vx-exec") { vxtest::write_file(log(), ""); }

        std::string log() const { return dir_ / "log"; }
        std::string read_log() const { return vxtest::read_file(log()); }

        // Program name in directory sub running body after "#!/bin/sh".
        std::string add(const std::string &sub, const std::string &name, const std::string &body, mode_t mode = 0755) {
                vxtest::make_dirs(dir_ / sub);
                std::string p = dir_ / (sub + "/" + name);
                vxtest::write_file(p, "#!/bin/sh\n" + body + "\n", mode);
                return p;
        }
        // A program that appends word to the log and exits with status.
        std::string add_word(const std::string &sub, const std::string &name, const std::string &word, int status = 0) {
                return add(sub, name, "printf '" + word + " ' >> " + log() + "\nexit " + std::to_string(status));
        }

        std::string dir(const std::string &sub) const { return dir_ / sub; }

      private:
        vxtest::TempDir dir_;
};

int run_dirs(const std::vector<std::string> &dirs, ExecDirFlags flags, usec_t timeout = USEC_INFINITY) {
        std::vector<const char *> l;
        for (auto &d : dirs)
                l.push_back(d.c_str());
        l.push_back(nullptr);
        return execute_directories(l.data(), timeout, nullptr, nullptr, nullptr, nullptr, flags);
}

} // namespace

TEST(ExecuteDirectories, FirstDirectoryWinsAndNamesGiveTheOrder) {
        Programs p;
        p.add_word("one", "10-a", "a");
        p.add_word("one", "30-c", "c");
        p.add_word("two", "10-a", "shadowed");
        p.add_word("two", "20-b", "b");
        p.add_word("two", "25-notexec", "notexec");
        chmod((p.dir("two") + "/25-notexec").c_str(), 0644);
        vxtest::write_file(p.dir("two") + "/27-masked", "", 0755);

        EXPECT_EQ(run_dirs({p.dir("one"), p.dir("two"), p.dir("missing")}, (ExecDirFlags) 0), 0);
        EXPECT_EQ(p.read_log(), "a b c ");

        // In parallel all run; the order is not ours to check.
        vxtest::write_file(p.log(), "");
        EXPECT_EQ(run_dirs({p.dir("one"), p.dir("two")}, EXEC_DIR_PARALLEL), 0);
        EXPECT_EQ(p.read_log().size(), std::string("a b c ").size());

        EXPECT_EQ(run_dirs({p.dir("missing")}, (ExecDirFlags) 0), 0);
}

TEST(ExecuteDirectories, FailuresStopSkipOrAreIgnored) {
        struct {
                int first_status;
                ExecDirFlags flags;
                int result;
                const char *log;
        } cases[] = {
                {77, EXEC_DIR_SKIP_REMAINING, 0, "a "},
                {77, (ExecDirFlags) 0, 77, "a "},
                {5, (ExecDirFlags) 0, 5, "a "},
                {5, EXEC_DIR_IGNORE_ERRORS, 0, "a b "},
                {5, EXEC_DIR_PARALLEL | EXEC_DIR_IGNORE_ERRORS, 0, nullptr},
                {5, EXEC_DIR_PARALLEL, 5, nullptr},
        };
        for (auto c : cases) {
                Programs p;
                p.add_word("d", "10-a", "a", c.first_status);
                p.add_word("d", "20-b", "b");
                EXPECT_EQ(run_dirs({p.dir("d")}, c.flags), c.result) << c.first_status << " " << c.flags;
                if (c.log) {
                        EXPECT_EQ(p.read_log(), c.log) << c.first_status << " " << c.flags;
                }
        }
}

TEST(ExecuteDirectories, TimeLimitEndsTheRun) {
        Programs p;
        p.add_word("d", "10-a", "a");
        p.add("d", "20-slow", "exec sleep 100");
        p.add_word("d", "30-c", "c");
        // One microsecond is rounded up to a one-second alarm.
        EXPECT_EQ(run_dirs({p.dir("d")}, (ExecDirFlags) 0, 1), -EPROTO);
        EXPECT_EQ(p.read_log(), "a ");
}

TEST(ExecuteStrv, ArgumentsEnvironmentAndOwnPid) {
        Programs p;
        std::string out = p.log();
        std::string prog = p.add("d", "show", "echo \"$0|$1|$2|$ZED|$VEXMORA_EXEC_PID|$$\" >> " + out);
        OwnedStrv paths{strv_new(prog.c_str())};
        char *argv[] = {(char *) "ignored", (char *) "x y", (char *) "z", nullptr};
        char zed[] = "ZED=9";
        char *envp[] = {zed, nullptr};
        ASSERT_EQ(execute_strv("test", paths.get(), nullptr, USEC_INFINITY, nullptr, nullptr, argv, envp,
                               EXEC_DIR_SET_VEXMORA_EXEC_PID),
                  0);
        // A script run from its descriptor sees that as $0, so only the arguments after it are compared.
        std::string line = p.read_log();
        std::string prefix = "|x y|z|9|";
        auto at = line.find(prefix);
        ASSERT_NE(at, std::string::npos) << line;
        std::string pids = line.substr(at + prefix.size());
        auto bar = pids.find('|');
        ASSERT_NE(bar, std::string::npos) << line;
        EXPECT_EQ(pids.substr(0, bar) + "\n", pids.substr(bar + 1));
        EXPECT_EQ(getenv("ZED"), nullptr) << "only the runner's environment changes";

        // Below a root, and without arguments the path is the whole argument list.
        vxtest::write_file(out, "");
        std::string rel = "/d/show";
        OwnedStrv relpaths{strv_new(rel.c_str())};
        std::string root = prog.substr(0, prog.size() - rel.size());
        ASSERT_EQ(execute_strv("test", relpaths.get(), root.c_str(), USEC_INFINITY, nullptr, nullptr, nullptr, nullptr,
                               (ExecDirFlags) 0),
                  0);
        EXPECT_NE(p.read_log().find("|||"), std::string::npos) << p.read_log();
}

TEST(ExecuteStrv, ProgramsOthersCanWriteAreRefused) {
        if (geteuid() != 0)
                GTEST_SKIP() << "needs root to give files away";
        struct {
                mode_t mode;
                uid_t uid;
                gid_t gid;
                bool runs;
        } cases[] = {
                {0755, 0, 0, true},    {0775, 0, 0, true},     {0777, 0, 0, false},
                {0775, 0, 100, false}, {0755, 1000, 0, false}, {0555, 1000, 100, true},
        };
        for (auto c : cases) {
                Programs p;
                std::string prog = p.add_word("d", "10-a", "a");
                ASSERT_EQ(chown(prog.c_str(), c.uid, c.gid), 0);
                ASSERT_EQ(chmod(prog.c_str(), c.mode), 0);
                EXPECT_EQ(run_dirs({p.dir("d")}, EXEC_DIR_WARN_WORLD_WRITABLE), 0);
                EXPECT_EQ(p.read_log(), c.runs ? "a " : "")
                        << std::oct << c.mode << std::dec << " " << c.uid << ":" << c.gid;
        }
}

TEST(ExecuteDirectories, EnvironmentGeneratorsChain) {
        Programs p;
        p.add("gen", "10-first", "echo FOO=1\necho 1X=2");
        p.add("gen", "20-second", "echo \"BAR=${FOO}2\"");
        std::string dir = p.dir("gen");
        const char *dirs[] = {dir.c_str(), nullptr};

        OwnedStrv env{strv_new("KEEP=yes", "FOO=0")};
        char **e = TAKE_PTR(env);
        void *args[] = {&e, &e, &e};
        int r = execute_directories(dirs, USEC_INFINITY, gather_environment, args, nullptr, nullptr, (ExecDirFlags) 0);
        env = OwnedStrv{e};
        ASSERT_EQ(r, 0);
        std::vector<std::string> got;
        for (char *s : strv_range(env.get()))
                got.emplace_back(s);
        EXPECT_EQ(got, (std::vector<std::string>{"KEEP=yes", "FOO=1", "BAR=12"}));
        EXPECT_EQ(getenv("FOO"), nullptr);
}

TEST(FexecveOrExecve, ArgumentsAndTheCheckedFile) {
        EXPECT_EQ(fexecve_or_execve(-EBADF, "/bin/true", nullptr, nullptr), -EBADF);
        char *empty[] = {nullptr};
        char *args[] = {(char *) "x", nullptr};
        OwnedFd fd{open("/bin/true", O_PATH | O_CLOEXEC)};
        ASSERT_TRUE(fd);
        EXPECT_EQ(fexecve_or_execve(fd.get(), "/bin/true", empty, empty), -EINVAL);
        EXPECT_EQ(fexecve_or_execve(fd.get(), "/bin/true", nullptr, empty), -EINVAL);
        EXPECT_EQ(fexecve_or_execve(fd.get(), "", args, empty), -EINVAL);

        // The file checked through the descriptor runs, even once its path names another one.
        Programs p;
        for (const char *kind : {"script", "binary"}) {
                std::string path = p.dir("d") + "/prog";
                if (std::string(kind) == "script")
                        p.add("d", "prog", "exit 0");
                else
                        vxtest::write_file(path, vxtest::read_file("/bin/true"), 0755);
                OwnedFd checked{open(path.c_str(), O_PATH | O_CLOEXEC)};
                ASSERT_TRUE(checked);
                ASSERT_EQ(unlink(path.c_str()), 0);
                p.add("d", "prog", "exit 3");

                pid_t pid;
                int r = safe_fork_full("(test-fexecve)", nullptr, nullptr, 0, (ForkFlags) 0, &pid);
                if (r == 0) {
                        char *argv[] = {(char *) path.c_str(), nullptr};
                        (void) fexecve_or_execve(checked.get(), path.c_str(), argv, environ);
                        _exit(9);
                }
                EXPECT_EQ(wait_for_terminate_and_check("(test-fexecve)", pid, (WaitFlags) 0), 0) << kind;
                ASSERT_EQ(unlink(path.c_str()), 0);
        }
}

TEST(ForkAgent, ExecutesWithTheArgumentList) {
        pid_t pid = 0;
        ASSERT_EQ(fork_agent("(test-agent)", nullptr, 0, &pid, "/bin/sh", "sh", "-c", "exit $#", "sh", "a", "b"), 0);
        EXPECT_EQ(wait_for_terminate_and_check("(test-agent)", pid, (WaitFlags) 0), 2);
}

TEST(ExecCommandFlags, NamesByBit) {
        EXPECT_STREQ(exec_command_flags_to_string(EXEC_COMMAND_NO_SETUID), "no-setuid");
        EXPECT_EQ(exec_command_flags_to_string((ExecCommandFlags) 3), nullptr);
        EXPECT_EQ(exec_command_flags_to_string((ExecCommandFlags) 32), nullptr);
        EXPECT_EQ(exec_command_flags_from_string("ambient"), EXEC_COMMAND_AMBIENT_MAGIC);
        EXPECT_EQ(exec_command_flags_from_string("no-env-expand"), EXEC_COMMAND_NO_ENV_EXPAND);
        EXPECT_EQ(exec_command_flags_from_string("bogus"), -EINVAL);

        OwnedStrv l;
        ASSERT_EQ(exec_command_flags_to_strv((ExecCommandFlags) 3, l.put()), 0);
        ASSERT_EQ(strv_length(l.get()), 2u);
        EXPECT_STREQ(l.get()[0], "ignore-failure");
        EXPECT_STREQ(l.get()[1], "privileged");
        ASSERT_EQ(exec_command_flags_to_strv((ExecCommandFlags) 0, l.put()), 0);
        EXPECT_EQ(l.get(), nullptr);
        EXPECT_EQ(exec_command_flags_to_strv((ExecCommandFlags) 32, l.put()), -EINVAL);

        ExecCommandFlags f = (ExecCommandFlags) 0xff;
        OwnedStrv names{strv_new("privileged", "no-env-expand")};
        ASSERT_EQ(exec_command_flags_from_strv(names.get(), &f), 0);
        EXPECT_EQ(f, EXEC_COMMAND_FULLY_PRIVILEGED | EXEC_COMMAND_NO_ENV_EXPAND);
        ASSERT_EQ(exec_command_flags_from_strv(nullptr, &f), 0);
        EXPECT_EQ(f, (ExecCommandFlags) 0);
        f = (ExecCommandFlags) 0xff;
        OwnedStrv bad{strv_new("privileged", "bogus")};
        EXPECT_EQ(exec_command_flags_from_strv(bad.get(), &f), -EINVAL);
        EXPECT_EQ(f, (ExecCommandFlags) 0xff);

        EXPECT_EQ(exec_directory_flags_from_string(nullptr), 0);
        EXPECT_EQ(exec_directory_flags_from_string(""), 0);
        EXPECT_EQ(exec_directory_flags_from_string("ro"), EXEC_DIRECTORY_READ_ONLY);
        EXPECT_EQ(exec_directory_flags_from_string("rw"), -EINVAL);
}

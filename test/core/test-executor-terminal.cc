// The terminal of real services started by a real manager through the executor, on pseudo-terminals
// the test plays: taken as the controlling terminal (waiting for it, forcing it or failing), prepared,
// sized, handed to the unit's user and given back, and nothing that is no terminal treated as one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "cgroup-sandbox.h"
#include "fd-util.h"
#include "files.h"
#include "pseudo-terminal.h"
#include "service-machine.h"
#include "service.h"

namespace {

using vxtest::read_file;
using vxtest::read_until;
using vxtest::write_all;

struct Machine : vxtest::ServiceMachine {
        Machine() : ServiceMachine(VX_EXECUTOR_PATH) {}

        Service *start(const std::string &lines) {
                Service *s = load("a.service", lines);
                if (s) {
                        EXPECT_EQ(job(s, JOB_START), 0);
                }
                return s;
        }
        void run_until_down(Service *s) {
                run_until([&] { return !s->meta.job && IN_SET(s->state, SERVICE_DEAD, SERVICE_FAILED); });
                EXPECT_TRUE(IN_SET(s->state, SERVICE_DEAD, SERVICE_FAILED)) << log;
        }
};

// Fields of /proc/<pid>/stat after the command name: 1 is the state, 4 the session, 5 the terminal.
long stat_field(pid_t pid, int n) {
        std::string st = read_file("/proc/" + std::to_string(pid) + "/stat");
        size_t at = st.rfind(')') + 2;
        for (int i = 1; i < n; i++)
                at = st.find(' ', at) + 1;
        return strtol(st.c_str() + at, nullptr, 10);
}

dev_t rdev_of(const std::string &path) {
        struct stat st = {};
        EXPECT_EQ(stat(path.c_str(), &st), 0);
        return st.st_rdev;
}

// Another session whose controlling terminal the pty is, until released: then it lets the terminal go
// before it closes it, so that a waiting taker finds it free at the close it wakes up for.
struct Holder {
        pid_t pid = -1;
        OwnedFd release_write;

        explicit Holder(const std::string &path) {
                int ready[2], release[2];
                EXPECT_EQ(pipe2(ready, O_CLOEXEC), 0);
                EXPECT_EQ(pipe2(release, O_CLOEXEC), 0);
                pid = fork();
                if (pid == 0) {
                        signal(SIGHUP, SIG_IGN);
                        int fd = setsid() < 0 ? -1 : open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
                        if (fd < 0 || ioctl(fd, TIOCSCTTY, 0) < 0)
                                vxtest::exit_child(1);
                        char c = 'x';
                        (void) !write(ready[1], &c, 1);
                        (void) !read(release[0], &c, 1);
                        (void) ioctl(fd, TIOCNOTTY);
                        vxtest::exit_child(0);
                }
                close(ready[1]);
                close(release[0]);
                release_write.reset(release[1]);
                char c;
                EXPECT_EQ(read(ready[0], &c, 1), 1);
                close(ready[0]);
        }
        ~Holder() { release(); }
        void release() {
                if (pid <= 0)
                        return;
                (void) !write(release_write.get(), "x", 1);
                (void) waitpid(pid, nullptr, 0);
                pid = -1;
        }
        long ctty() const { return stat_field(pid, 5); }
};

TEST(ExecutorTerminal, InputTerminalIsTheControllingTerminalOfTheUnitsUser) {
        vxtest::run_in_cgroup_sandbox([&] {
                vxtest::Pty tty;
                Machine mc;
                std::string script = mc.scratch / "getty.sh";
                vxtest::write_file(script, "printf 'login: '; read l; echo \"hello $l\"\n");
                ASSERT_EQ(chmod(mc.scratch.path().c_str(), 0755), 0);
                // Only the main command takes the terminal: the other one neither reads it nor hangs it up
                // under the main one.
                Service *s = mc.start("User=nobody\nStandardInput=tty\nTTYVHangup=yes\nTTYPath=" + tty.path +
                                      "\nExecStart=/bin/sh " + script +
                                      "\nExecStartPost=/bin/sh -c 'readlink /proc/self/fd/0 > /tmp/post'\n");
                ASSERT_NE(s, nullptr);
                mc.run_until([&] { return s->state == SERVICE_RUNNING; });
                ASSERT_EQ(s->state, SERVICE_RUNNING) << mc.log;
                EXPECT_EQ(read_file("/tmp/post"), "/dev/null\n");

                read_until(tty.master.get(), "login: ");
                pid_t pid = s->main_pid.pid;
                EXPECT_EQ(stat_field(pid, 4), pid); // it leads a session of its own
                EXPECT_EQ(static_cast<dev_t>(stat_field(pid, 5)), rdev_of(tty.path));
                struct stat st = {};
                ASSERT_EQ(stat(tty.path.c_str(), &st), 0);
                EXPECT_EQ(st.st_uid, 65534u);
                EXPECT_EQ(st.st_mode & 07777, 0620u);

                write_all(tty.master.get(), "alice\n");
                EXPECT_NE(read_until(tty.master.get(), "hello alice").find("hello alice"), std::string::npos);
                mc.run_until_down(s);
                EXPECT_EQ(s->result, SERVICE_SUCCESS) << mc.log;
                // Given back once the unit is gone.
                ASSERT_EQ(stat(tty.path.c_str(), &st), 0);
                EXPECT_EQ(st.st_uid, 0u);
                EXPECT_EQ(st.st_gid, 5u);
                EXPECT_EQ(st.st_mode & 07777, 0620u);
        });
}

// Whether the executor is blocked reading its inotify descriptor: waiting for the terminal's close.
bool waits_on_inotify(pid_t pid) {
        std::string proc = "/proc/" + std::to_string(pid);
        std::string call = read_file(proc + "/syscall");
        if (strtol(call.c_str(), nullptr, 10) != SYS_read)
                return false;
        long fd = strtol(call.c_str() + call.find(' '), nullptr, 16);
        char target[64] = {};
        return readlink((proc + "/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1) > 0 &&
               std::string(target) == "anon_inode:inotify";
}

TEST(ExecutorTerminal, AnotherSessionsTerminalIsWaitedForForcedOrRefused) {
        struct Case {
                const char *input;
                bool runs;
                bool holder_keeps;
        };
        for (Case c : {Case{"tty", true, false}, Case{"tty-force", true, false}, Case{"tty-fail", false, true}}) {
                SCOPED_TRACE(c.input);
                vxtest::run_in_cgroup_sandbox([&] {
                        vxtest::Pty tty;
                        Holder holder(tty.path);
                        ASSERT_EQ(static_cast<dev_t>(holder.ctty()), rdev_of(tty.path));
                        Machine mc;
                        std::string script = mc.scratch / "answer.sh";
                        vxtest::write_file(script, "read l; echo \"got $l\"\n");
                        Service *s = mc.start(std::string("Type=exec\nStandardInput=") + c.input +
                                              "\nTTYPath=" + tty.path + "\nExecStart=/bin/sh " + script + "\n");
                        ASSERT_NE(s, nullptr);
                        if (std::string(c.input) == "tty") {
                                // Still starting while the terminal is held, until the holder lets go.
                                mc.run_until([&] { return s->main_pid.pid > 0; });
                                for (int i = 0; i < 1000 && !waits_on_inotify(s->main_pid.pid); i++)
                                        usleep(10 * 1000);
                                ASSERT_TRUE(waits_on_inotify(s->main_pid.pid));
                                EXPECT_EQ(s->state, SERVICE_START);
                                holder.release();
                        }
                        mc.run_until([&] { return !s->meta.job; });
                        if (!c.runs) {
                                mc.run_until_down(s);
                                EXPECT_EQ(s->main_exec_status.status, 208) << mc.log;
                                EXPECT_LOGGED(mc.log, "is the controlling terminal of another session.");
                        } else {
                                ASSERT_EQ(s->state, SERVICE_RUNNING) << mc.log;
                                EXPECT_EQ(static_cast<dev_t>(stat_field(s->main_pid.pid, 5)), rdev_of(tty.path));
                                write_all(tty.master.get(), "x\n");
                                EXPECT_NE(read_until(tty.master.get(), "got x").find("got x"), std::string::npos);
                        }
                        if (holder.pid > 0) {
                                EXPECT_EQ(holder.ctty() != 0, c.holder_keeps);
                        }
                });
        }
}

TEST(ExecutorTerminal, TerminalIsResetHungUpAndSizedBeforeTheCommand) {
        vxtest::run_in_cgroup_sandbox([&] {
                vxtest::Pty tty;
                struct termios t = {};
                ASSERT_EQ(tcgetattr(tty.slave.get(), &t), 0);
                t.c_lflag &= ~(ICANON | ECHO);
                ASSERT_EQ(tcsetattr(tty.slave.get(), TCSANOW, &t), 0);
                OwnedFd earlier(open(tty.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
                ASSERT_TRUE(earlier);

                Machine mc;
                // The size it sees, and whether its terminal is back in canonical mode with echo.
                std::string script = mc.scratch / "stty.sh";
                vxtest::write_file(script, "stty size; stty -a | tr ' ;' '\\n\\n' | grep -x -e icanon -e -icanon "
                                           "-e echo -e -echo\n");
                Service *s = mc.start("Type=oneshot\nStandardInput=tty\nTTYPath=" + tty.path +
                                      "\nTTYReset=yes\nTTYVHangup=yes\nTTYRows=33\nTTYColumns=99\nExecStart=/bin/sh " +
                                      script + "\n");
                ASSERT_NE(s, nullptr);
                // Read while the unit is up: its stop resets and hangs up the terminal, which drops output
                // the other side has not read yet.
                mc.run_until([&] { return s->main_pid.pid > 0 || !s->meta.job; });
                std::string out = read_until(tty.master.get(), "echo\r\n");
                EXPECT_NE(out.find("33 99\r\nicanon\r\necho\r\n"), std::string::npos) << out;
                mc.run_until_down(s);
                EXPECT_EQ(s->result, SERVICE_SUCCESS) << mc.log;
                // Whoever had it open before was hung up.
                EXPECT_EQ(write(earlier.get(), "x", 1), -1);
                EXPECT_EQ(errno, EIO);
        });
}

// Output alone on the terminal writes there without taking it: the session has no controlling terminal.
TEST(ExecutorTerminal, OutputTerminalIsNotTaken) {
        vxtest::run_in_cgroup_sandbox([&] {
                vxtest::Pty tty;
                Machine mc;
                Service *s =
                        mc.start("Type=oneshot\nStandardOutput=tty\nStandardError=tty\nTTYPath=" + tty.path +
                                 "\nExecStart=/bin/sh -c 'echo on the terminal >&2; cat /proc/self/stat; echo end'\n");
                ASSERT_NE(s, nullptr);
                mc.run_until_down(s);
                EXPECT_EQ(s->result, SERVICE_SUCCESS) << mc.log;
                std::string out = read_until(tty.master.get(), "end\r\n");
                ASSERT_EQ(out.find("on the terminal\r\n"), 0u) << out;
                // The stat's terminal field, 0 for none.
                std::string st = out.substr(out.rfind(')') + 2);
                for (int i = 0; i < 4; i++)
                        st = st.substr(st.find(' ') + 1);
                EXPECT_EQ(st.substr(0, st.find(' ')), "0") << out;
        });
}

// A terminal path that names a device or file that is no terminal is refused, and its owner and mode
// stay as they are, also when the unit ends and its terminal would be given back.
TEST(ExecutorTerminal, NothingThatIsNoTerminalIsTakenOrGivenBackAsOne) {
        struct Case {
                const char *node; // "null": a node of the null device; "file": a regular file
                const char *lines;
                int status;
        };
        const Case cases[] = {
                {"null", "StandardInput=null\nTTYReset=yes\nTTYVHangup=yes\n", 0},
                {"null", "StandardInput=tty\nUser=nobody\n", 208},
                {"null", "StandardInput=tty-force\nStandardOutput=tty\n", 208},
                {"file", "StandardInput=tty-fail\n", 208},
                {"file", "StandardOutput=tty\nTTYReset=yes\n", 209},
                {"null", "StandardError=tty\n", 222},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(std::string(c.node) + ": " + c.lines);
                vxtest::run_in_cgroup_sandbox([&] {
                        Machine mc;
                        std::string node = mc.scratch / c.node;
                        if (std::string(c.node) == "null") {
                                ASSERT_EQ(mknod(node.c_str(), S_IFCHR | 0640, makedev(1, 3)), 0);
                        } else {
                                vxtest::write_file(node, "");
                        }
                        ASSERT_EQ(chmod(node.c_str(), 0640), 0);
                        ASSERT_EQ(chown(node.c_str(), 1234, 1234), 0);
                        Service *s = mc.start(std::string("Type=oneshot\nExecStart=/bin/true\nTTYPath=") + node + "\n" +
                                              c.lines);
                        ASSERT_NE(s, nullptr);
                        mc.run_until_down(s);
                        EXPECT_EQ(s->main_exec_status.status, c.status) << mc.log;
                        if (c.status != 0) {
                                EXPECT_LOGGED(mc.log, "TTYPath=" + node + " is not a terminal.");
                        }
                        struct stat st = {};
                        ASSERT_EQ(stat(node.c_str(), &st), 0);
                        EXPECT_EQ(st.st_uid, 1234u);
                        EXPECT_EQ(st.st_gid, 1234u);
                        EXPECT_EQ(st.st_mode & 07777, 0640u);
                });
        }
}

} // namespace

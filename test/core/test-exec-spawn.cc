// Spawning unit processes through the real executor program in a cgroup sandbox: the executor's
// command line, the cgroup the process lands in, its descriptors and environment, the reports it
// sends back, the environment files and the log level of the call.
#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cgroup-sandbox.h"
#include "cgroup-setup.h"
#include "cgroup-util.h"
#include "capability-util.h"
#include "context-unit.h"
#include "cpu-set-util.h"
#include "dev-setup.h"
#include "dynamic-user.h"
#include "hashmap.h"
#include "missing-peer.h"
#include "seccomp-util.h"
#include "exec-credential.h"
#include "exec-params.h"
#include "exec-spawn.h"
#include "fd-util.h"
#include "files.h"
#include "log-capture.h"
#include "loop-image.h"
#include "manager.h"
#include "exec-runtime.h"
#include "namespace.h"
#include "sandbox.h"
#include "socket-util.h"
#include "pidref.h"
#include "pseudo-terminal.h"
#include "strv-vector.h"
#include "stdio-util.h"
#include "strv.h"
#include "temp-dir.h"
#include "user-util.h"

namespace {

using vxtest::capture_log;

// Cuts s at each sep. Empty pieces between two separators are kept, but a separator at the very
// end adds no empty last piece: "a\n\nb\n" gives "a", "" and "b", and an empty string gives an
// empty vector. The callers rely on this for /proc files, whose last record ends in the separator
// too.
std::vector<std::string> split(const std::string &s, char sep) {
        std::vector<std::string> v;
        size_t start = 0;
        for (size_t at; (at = s.find(sep, start)) != std::string::npos; start = at + 1)
                v.push_back(s.substr(start, at - start));
        if (start < s.size())
                v.push_back(s.substr(start));
        return v;
}

// A manager of a test run with the executor given, and one unit of a context type.
struct SpawnFixture {
        // Declared before the manager on purpose of lifetime: members are built before the
        // constructor's body runs and destroyed after the destructor's body, so this object is
        // there from before manager_new() until after manager_free().
        vxtest::ContextUnitType services{UNIT_SERVICE};
        Manager *m = nullptr;
        vxtest::ContextUnit *u = nullptr;
        // Slot 0 is the read end that wait_exec() reads. Slot 1 is filled only for a moment inside
        // params(), which hands the write end to the parameters. -EBADF marks a slot that holds no
        // descriptor.
        int exec_pipe[2] = {-EBADF, -EBADF};

        // Builds the manager and the unit with a command that sleeps long enough to be looked at
        // through /proc. Only EXPECT_ checks can be used here, because ASSERT_ returns from the
        // function, which a constructor does not allow. A failure therefore leaves u null, and
        // each test checks fx.u before it goes on.
        explicit SpawnFixture(const char *executor = VX_EXECUTOR_PATH) {
                // Has to be set before manager_new(): the manager takes hold of the executor when
                // it is created, and a later change of the variable or of the file would not reach
                // this manager.
                setenv("VEXMORA_EXECUTOR_PATH", executor, 1);
                EXPECT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, MANAGER_TEST_RUN_MINIMAL, &m), 0);
                if (m)
                        u = vxtest::make_context_unit(m, "a.service");
                if (u) {
                        // The first string is the path of the program, the next ones are its
                        // arguments, and the null pointer ends the list. Leaving the terminator
                        // out would make the call read past its arguments.
                        EXPECT_EQ(exec_command_set(&u->command, "/bin/sleep", "30", nullptr), 0);
                }
        }
        ~SpawnFixture() {
                safe_close_pair(exec_pipe);
                manager_free(m);
        }

        // The parameters of a spawn whose exec pipe tells when the command replaced the executor.
        ExecParameters params(unsigned flags = EXEC_APPLY_PERMISSIONS) {
                // Each call opens a new pipe and closes the read end of the one before, so
                // wait_exec() belongs to the latest parameters. A test that spawns twice has to
                // finish waiting for the first command before it calls this again.
                ExecParameters p = EXEC_PARAMETERS_INIT(static_cast<ExecFlags>(flags));
                safe_close_pair(exec_pipe);
                EXPECT_EQ(pipe2(exec_pipe, O_CLOEXEC), 0);
                p.exec_fd = exec_pipe[1];
                // The write end now belongs to the parameters. Forgetting the number here keeps
                // the destructor and the next call from closing it a second time, when the number
                // may already stand for another file.
                exec_pipe[1] = -EBADF;
                p.unit_id = strdup("a.service");
                return p;
        }

        // Clears the parameters whether the spawn worked or not, so one set serves one spawn; a
        // second spawn needs a new call of params(). The clearing also matters to wait_exec(),
        // which sees the end of the pipe only when no copy of the write end is left open, the one
        // in the parameters included.
        int spawn(ExecParameters *p, PidRef *ret, ExecRuntime *runtime = nullptr) {
                int r = exec_spawn(&u->meta, &u->command, &u->exec, p, runtime, &u->cgroup, ret);
                exec_params_shallow_clear(p);
                return r;
        }

        // Waits until the command took over: the executor's non-zero byte, then the exec closes the pipe.
        void wait_exec() {
                // Reads byte by byte until the pipe ends and remembers the last one. An executor
                // that dies before it announces the exec closes the pipe without a non-zero byte,
                // last stays 0 and the check fails, so a plain end of file is not taken for a
                // started command. The read blocks, so call this only after a spawn that worked.
                char c = 0, last = 0;
                while (read(exec_pipe[0], &c, 1) == 1)
                        last = c;
                EXPECT_NE(last, 0);
        }
};

// Ends a command that would otherwise go on sleeping and collects its exit status, so that no
// zombie stays behind. The reference is empty again afterwards and can be used for the next spawn.
void kill_and_reap(PidRef *p) {
        // An empty reference holds PID 0, and kill(0) would signal the whole process group of the
        // test, the test itself included. The check makes the call harmless after a spawn that
        // failed.
        if (p->pid > 0) {
                kill(p->pid, SIGKILL);
                waitpid(p->pid, nullptr, 0);
        }
        pidref_done(p);
}

// Reads a file of the process's /proc directory. The process must not have been reaped yet, or the
// directory is gone; the content comes back with its final newline, which the expected strings of
// the callers include.
std::string proc(pid_t pid, const char *what) {
        return vxtest::read_file("/proc/" + std::to_string(pid) + "/" + what);
}

TEST(ExecSpawnTest, CgroupOfTheProcess) {
        struct Row {
                const char *name;
                unsigned flags;
                const char *delegate_subgroup;
                const char *cgroup_path;
                const char *expected;
        };
        // The rows show which setting decides. With EXEC_DELEGATE and the subgroup "main", the
        // main process goes to /a.service/main, while a control process goes to
        // /a.service/.control whatever the subgroup is called. A control process without a
        // subgroup stays in /a.service itself unless EXEC_CONTROL_SUBGROUP is given as well.
        const Row rows[] = {
                {"no cgroup path", EXEC_APPLY_PERMISSIONS, nullptr, nullptr, "0::/\n"},
                {"unit cgroup", EXEC_APPLY_PERMISSIONS, nullptr, "/a.service", "0::/a.service\n"},
                {"delegated, no subgroup", EXEC_DELEGATE | EXEC_CONTROL, nullptr, "/a.service", "0::/a.service\n"},
                {"delegated main in subgroup", EXEC_DELEGATE, "main", "/a.service", "0::/a.service/main\n"},
                {"delegated control", EXEC_DELEGATE | EXEC_CONTROL, "main", "/a.service", "0::/a.service/.control\n"},
                {"control subgroup flag", EXEC_DELEGATE | EXEC_CONTROL | EXEC_CONTROL_SUBGROUP, nullptr, "/a.service",
                 "0::/a.service/.control\n"},
        };
        for (const Row &row : rows) {
                SCOPED_TRACE(row.name);
                // Each row gets a sandbox of its own, so /a.service and its subgroups are made
                // anew and nothing a former row created can help a later one. A failed ASSERT_
                // returns from the innermost lambda only, and the loop can go on with the next
                // row.
                vxtest::run_in_cgroup_sandbox([&] {
                        cg_unified_cached(true);
                        SpawnFixture fx;
                        ASSERT_NE(fx.u, nullptr);
                        if (row.cgroup_path) {
                                // Only the unit's own cgroup is made here. The subgroups "main"
                                // and ".control" that some rows expect are not, so finding the
                                // process there shows that the spawn made them.
                                ASSERT_GE(cg_create(VEXMORA_CGROUP_CONTROLLER, row.cgroup_path), 0);
                        }
                        fx.u->cgroup.delegate_subgroup =
                                row.delegate_subgroup ? strdup(row.delegate_subgroup) : nullptr;
                        ExecParameters p = fx.params(row.flags);
                        p.cgroup_path = row.cgroup_path;

                        PidRef pid = PIDREF_NULL;
                        // The log is captured around the spawn alone, since both messages checked
                        // below are written by the calling process during the call. The executor's
                        // own output is not part of it.
                        std::string log = capture_log([&] { ASSERT_EQ(fx.spawn(&p, &pid), 0); });
                        fx.wait_exec();
                        // The cgroup2 line is the last; the machine's v1 hierarchies may come before it.
                        std::string cg = proc(pid.pid, "cgroup");
                        // The newline put before the expected text makes the match begin at the
                        // start of a line, so the end of a longer line cannot pass for it. The
                        // first comparison covers a file that has the cgroup2 line alone.
                        EXPECT_TRUE(cg == row.expected || cg.ends_with(std::string("\n") + row.expected)) << cg;
                        // The name is that of the command and not of the executor, which holds
                        // only because wait_exec() has returned; before the exec the same PID
                        // still runs the executor.
                        EXPECT_EQ(proc(pid.pid, "comm"), "sleep\n");
                        EXPECT_LOGGED(log, "a.service: Forked /bin/sleep as " + std::to_string(pid.pid) +
                                                   (row.cgroup_path ? " (via CLONE_INTO_CGROUP)"
                                                                    : " (without CLONE_INTO_CGROUP)"));
                        EXPECT_LOGGED(log, "a.service: About to execute: /bin/sleep 30");
                        kill_and_reap(&pid);
                });
        }
}

// The kernel's clone flag for starting a process in a cgroup works with cgroup2 only. On the
// legacy layout the process is therefore started without it and moved into the unit's cgroup
// afterwards, and the test checks both the logged way and the place where the process ends up.
TEST(ExecSpawnTest, LegacyLayoutAttachesAfterTheSpawn) {
        vxtest::with_layout(vxtest::Layout::Legacy, [&] {
                cg_unified_cached(true);
                SpawnFixture fx;
                ASSERT_NE(fx.u, nullptr);
                ASSERT_GE(cg_create(VEXMORA_CGROUP_CONTROLLER, "/a.service"), 0);
                ExecParameters p = fx.params();
                p.cgroup_path = "/a.service";
                PidRef pid = PIDREF_NULL;
                std::string log = capture_log([&] { ASSERT_EQ(fx.spawn(&p, &pid), 0); });
                fx.wait_exec();
                EXPECT_LOGGED(log, "(without CLONE_INTO_CGROUP)");
                // The hierarchy is found by its name, with the colon before it, because the number
                // at the start of the line depends on the machine. A line such as
                // "1:name=vexmora:/a.service" matches, and the newline at the end rules out a
                // cgroup further down.
                EXPECT_NE(proc(pid.pid, "cgroup").find(":name=vexmora:/a.service\n"), std::string::npos)
                        << proc(pid.pid, "cgroup");
                kill_and_reap(&pid);
        });
}

TEST(ExecSpawnTest, ThreadedCgroupIsRefused) {
        vxtest::run_in_cgroup_sandbox([&] {
                cg_unified_cached(true);
                SpawnFixture fx;
                ASSERT_NE(fx.u, nullptr);
                // A threaded sibling makes the parent a threaded root and the unit's cgroup invalid.
                ASSERT_GE(cg_create(VEXMORA_CGROUP_CONTROLLER, "/d/a.service"), 0);
                // The order of the steps counts: both cgroups are made as ordinary ones first, and
                // only then is the sibling switched to threaded, which changes the state of the
                // unit's cgroup after the fact. The unit's cgroup still exists, so the spawn fails
                // on its type and not on a missing directory.
                ASSERT_GE(cg_create(VEXMORA_CGROUP_CONTROLLER, "/d/threads"), 0);
                vxtest::write_file("/sys/fs/cgroup/d/threads/cgroup.type", "threaded");
                ExecParameters p = fx.params();
                p.cgroup_path = "/d/a.service";
                PidRef pid = PIDREF_NULL;
                int r = 0;
                std::string log = capture_log([&] { r = fx.spawn(&p, &pid); });
                // The spawn reports an error of its own for this case instead of starting the
                // process somewhere else. No process exists then, which the empty reference below
                // confirms.
                EXPECT_EQ(r, -EUCLEAN);
                EXPECT_LOGGED(log,
                              "a.service: Failed to spawn process into cgroup '/d/a.service', because the cgroup or "
                              "one of its parents or siblings is in the threaded mode.");
                EXPECT_EQ(pid.pid, 0);
                kill_and_reap(&pid);
        });
}

// The command holds the standard descriptors and exactly the passed ones from 3; its environment
// comes from the parameters alone, none of the manager's own.
TEST(ExecSpawnTest, DescriptorsAndEnvironment) {
        vxtest::run_in_cgroup_sandbox([&] {
                // These three would mislead the command if they leaked through. The expected list
                // further down has another NOTIFY_SOCKET, LISTEN_FDS=2 instead of 7, and no
                // CREDENTIALS_DIRECTORY at all.
                setenv("NOTIFY_SOCKET", "/run/host/notify", 1);
                setenv("LISTEN_FDS", "7", 1);
                setenv("CREDENTIALS_DIRECTORY", "/run/credentials/host", 1);
                // Without O_CLOEXEC this descriptor survives an exec by itself. It can be missing
                // from the command's list only if something on the way closed it, so adding the
                // flag here would take the point out of the descriptor check.
                OwnedFd leaked{open("/dev/zero", O_RDONLY)}; // not close-on-exec
                ASSERT_GE(leaked.get(), 0);

                SpawnFixture fx;
                ASSERT_NE(fx.u, nullptr);
                // BOTH is also set in the parameters further down, as "params". The command is
                // expected to see BOTH=a, which shows that an environment file wins over the
                // parameters' own environment.
                vxtest::write_file("/tmp/env-a", "FROM_FILE=a\nBOTH=a\n");
                ASSERT_EQ(strv_extend(&fx.u->exec.environment_files, "/tmp/env-a"), 0);

                int sockets[2];
                ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
                // The test keeps owning the descriptors and closes them at the end of the scope;
                // the array in the parameters carries only their numbers.
                OwnedFd s0{sockets[0]}, s1{sockets[1]};
                OwnedFd null{open("/dev/null", O_RDONLY | O_CLOEXEC)};
                int passed[2] = {s0.get(), null.get()};

                ExecParameters p = fx.params(EXEC_APPLY_PERMISSIONS | EXEC_PASS_FDS);
                // The array is a heap copy because it is handed to the parameters, which spawn()
                // clears; a pointer to the local array would not be memory that can be freed.
                p.fds = static_cast<int *>(malloc(sizeof(passed)));
                memcpy(p.fds, passed, sizeof(passed));
                // Sockets come first in the array, the other descriptors after them, and the names
                // follow the same order. With one of each the command gets the socket as 3 and
                // /dev/null as 4, LISTEN_FDS counts both, and LISTEN_FDNAMES becomes "sock:null".
                p.n_socket_fds = 1;
                p.n_extra_fds = 1;
                p.fd_names = strv_new("sock", "null");
                p.environment = strv_new("FOO=bar", "BOTH=params");
                p.notify_socket = "/run/vexmora/notify";
                // The parameters hold the ID twice, in binary and as text. Both are filled with
                // the same value, so the INVOCATION_ID the command sees is the expected one
                // whichever of the two it is made from.
                ASSERT_EQ(vx_id128_from_string("0123456789abcdef0123456789abcdef", &p.invocation_id), 0);
                xsprintf(p.invocation_id_string, "%s", "0123456789abcdef0123456789abcdef");

                PidRef pid = PIDREF_NULL;
                ASSERT_EQ(fx.spawn(&p, &pid), 0);
                fx.wait_exec();

                // Right after the exec the command's dynamic loader briefly holds its libraries open at the
                // lowest free numbers; a descriptor the executor leaked stays.
                const std::vector<std::string> expected{"0", "1", "2", "3", "4"};
                std::vector<std::string> fds;
                // Looks again for up to 200 times 10 ms, that is about two seconds, and stops as
                // soon as the list matches. If it never does, the last list read is kept and
                // printed by the check after the loop.
                for (int tries = 0; tries < 200; tries++, usleep(10 * 1000)) {
                        fds.clear();
                        DIR *d = opendir(("/proc/" + std::to_string(pid.pid) + "/fd").c_str());
                        ASSERT_NE(d, nullptr);
                        while (dirent *de = readdir(d))
                                if (de->d_name[0] != '.')
                                        fds.push_back(de->d_name);
                        closedir(d);
                        // The order of directory entries is not defined, so the names are sorted
                        // before the comparison. They are compared as text, which is good enough
                        // while the expected numbers have one digit.
                        std::sort(fds.begin(), fds.end());
                        if (fds == expected)
                                break;
                }
                EXPECT_EQ(fds, expected);
                struct stat a, b;
                // stat() follows the link in /proc to the open file itself. Comparing device
                // numbers with /dev/null shows that descriptor 4 is the extra one, and so that the
                // sockets were placed before it.
                ASSERT_EQ(stat(("/proc/" + std::to_string(pid.pid) + "/fd/4").c_str(), &a), 0);
                ASSERT_EQ(stat("/dev/null", &b), 0);
                EXPECT_EQ(a.st_rdev, b.st_rdev);

                // The file holds the variables with a NUL byte after each. split() adds no empty
                // piece for the last one, so the sorted list can be compared as a whole, and a
                // variable too many fails the test just as a missing one does.
                std::vector<std::string> env = split(proc(pid.pid, "environ"), '\0');
                std::sort(env.begin(), env.end());
                EXPECT_EQ(env, (std::vector<std::string>{
                                       "BOTH=a",
                                       "FOO=bar",
                                       "FROM_FILE=a",
                                       "INVOCATION_ID=0123456789abcdef0123456789abcdef",
                                       "LISTEN_FDNAMES=sock:null",
                                       "LISTEN_FDS=2",
                                       "LISTEN_PID=" + std::to_string(pid.pid),
                                       "NOTIFY_SOCKET=/run/vexmora/notify",
                               }));
                kill_and_reap(&pid);
        });
}

// The reports of the executor: no user lookup when nothing was resolved, and the hand-off stamp sent
// with the executor's credentials; the command's status holds the PID and a start taken before.
TEST(ExecSpawnTest, ReportsAndStatus) {
        vxtest::run_in_cgroup_sandbox([&] {
                SpawnFixture fx;
                ASSERT_NE(fx.u, nullptr);
                int lookup[2], handoff[2];
                // Datagram sockets keep each report a message of its own, so one receive call
                // returns exactly one report and its length can be checked.
                ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, lookup), 0);
                ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, handoff), 0);
                OwnedFd l0{lookup[0]}, l1{lookup[1]}, h0{handoff[0]}, h1{handoff[1]};
                int one = 1;
                // The kernel attaches the sender's credentials only if the receiving socket asks
                // for them. This has to happen before the spawn, as the stamp may be on its way as
                // soon as the process runs.
                ASSERT_EQ(setsockopt(h0.get(), SOL_SOCKET, SO_PASSCRED, &one, sizeof(one)), 0);

                ExecParameters p = fx.params();
                // The parameters borrow these descriptors. They stay owned by l1 and h1, and l1 is
                // used again for the second spawn below, so the first spawn must not have closed
                // it.
                p.user_lookup_fd = l1.get();
                p.handoff_timestamp_fd = h1.get();
                DualTimestamp before;
                // Taken before the spawn as the lower bound for the times below. The monotonic
                // clock gives the expected order: before, then the start time in the command's
                // status, then the hand-off stamp.
                dual_timestamp_now(&before);
                PidRef pid = PIDREF_NULL;
                ASSERT_EQ(fx.spawn(&p, &pid), 0);
                fx.wait_exec();

                // A reference to the status inside the unit, not a copy: the second spawn further
                // down changes what it shows, so the checks on the first process have to come
                // before it.
                const ExecStatus &st = fx.u->command.exec_status;
                EXPECT_EQ(st.pid, pid.pid);
                EXPECT_GE(st.start_timestamp.monotonic, before.monotonic);

                // No User=, Group= or dynamic user: nothing was resolved, so nothing is reported.
                char buf[300];
                // wait_exec() has returned, so a report would have been sent by now. That is why a
                // receive that does not wait is enough, and EAGAIN means that there is no message
                // rather than that it is late.
                EXPECT_EQ(recv(l0.get(), buf, sizeof(buf), MSG_DONTWAIT), -1);
                EXPECT_EQ(errno, EAGAIN);

                usec_t stamp[2];
                iovec iov = {.iov_base = stamp, .iov_len = sizeof(stamp)};
                // The buffer is read through cmsghdr pointers, so it needs the alignment of that
                // type, which a plain char array would not be sure to have. CMSG_SPACE includes
                // the header and the padding around one ucred.
                alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
                msghdr mh = {
                        .msg_iov = &iov, .msg_iovlen = 1, .msg_control = control, .msg_controllen = sizeof(control)};
                // The stamp is two 8-byte times, 16 bytes in all: the realtime clock first, the
                // monotonic clock second, as the two comparisons below use them.
                ASSERT_EQ(recvmsg(h0.get(), &mh, MSG_DONTWAIT), 16);
                cmsghdr *cmsg = CMSG_FIRSTHDR(&mh);
                ASSERT_NE(cmsg, nullptr);
                ASSERT_EQ(cmsg->cmsg_type, SCM_CREDENTIALS);
                ucred cred;
                memcpy(&cred, CMSG_DATA(cmsg), sizeof(cred));
                // The PID in the credentials is filled in by the kernel for the sender. It equals
                // the spawned PID because the executor sends the stamp itself and then turns into
                // the command without a new process.
                EXPECT_EQ(cred.pid, pid.pid);
                EXPECT_GE(stamp[1], st.start_timestamp.monotonic);
                EXPECT_GE(stamp[0], before.realtime);
                kill_and_reap(&pid);

                // With User= the resolved pair comes with the unit's name.
                fx.u->exec.user = strdup("65534");
                // spawn() cleared the first set of parameters, so a new one with a new pipe is
                // needed, and the lookup socket has to be put in again.
                p = fx.params();
                p.user_lookup_fd = l1.get();
                ASSERT_EQ(fx.spawn(&p, &pid), 0);
                fx.wait_exec();
                // The message is the user and group IDs, 4 bytes each, followed by the 9
                // characters of "a.service" without a terminating NUL: 17 bytes. The name is
                // therefore built with an explicit length below.
                ASSERT_EQ(recv(l0.get(), buf, sizeof(buf), MSG_DONTWAIT), 8 + 9);
                uint32_t ids[2];
                memcpy(ids, buf, sizeof(ids));
                EXPECT_EQ(ids[0], 65534u);
                EXPECT_EQ(std::string(buf + 8, 9), "a.service");
                kill_and_reap(&pid);
        });
}

// A program that prints its arguments stands in for the executor: its command line, and the pinned
// copy running after the file on disk was replaced.
TEST(ExecSpawnTest, ExecutorCommandLineAndPin) {
        vxtest::run_in_cgroup_sandbox([&] {
                // A private copy, because the test replaces the file later and must not touch the
                // program it was copied from.
                ASSERT_EQ(system("cp /bin/echo /tmp/executor"), 0);
                int out[2];
                ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
                OwnedFd r0{out[0]};
                // The executor inherits standard output, so what the echo program prints lands in
                // this pipe. dup2() gives a descriptor that is not close-on-exec, unlike the
                // pipe's own ends, and that is what lets it pass through the exec.
                ASSERT_EQ(dup2(out[1], STDOUT_FILENO), STDOUT_FILENO);
                close(out[1]);

                // Must come before the file on disk is replaced: the manager takes hold of the
                // program while it is being created. The replacement is /bin/false, so running the
                // new file would show as exit status 1 and no output.
                SpawnFixture fx{"/tmp/executor"};
                ASSERT_NE(fx.u, nullptr);
                // The copy on disk becomes another program; the pinned one still runs.
                ASSERT_EQ(system("cp /bin/false /tmp/executor.new && mv /tmp/executor.new /tmp/executor"), 0);

                struct Row {
                        int log_level_max;
                        const char *level;
                };
                // With -1 the unit sets no limit and the executor is given the manager's own
                // level, debug. With LOG_NOTICE the level on the executor's command line is
                // "notice", and the call itself logs no debug messages while it works for this
                // unit.
                for (Row row : {Row{-1, "debug"}, Row{LOG_NOTICE, "notice"}}) {
                        fx.u->exec.log_level_max = row.log_level_max;
                        ExecParameters p = fx.params();
                        PidRef pid = PIDREF_NULL;
                        std::string log = capture_log([&] { ASSERT_EQ(fx.spawn(&p, &pid), 0); });
                        int status;
                        // The program prints and exits without using the exec pipe, so the test
                        // waits for its end here instead of calling wait_exec(). After that its
                        // whole line is in the output pipe.
                        ASSERT_EQ(waitpid(pid.pid, &status, 0), pid.pid);
                        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
                        pidref_done(&pid);
                        EXPECT_EQ(log_get_max_level(), LOG_DEBUG); // restored
                        // Both sides are truth values: the debug message has to be missing exactly
                        // when the unit sets a level. It is logged for -1 and suppressed for
                        // LOG_NOTICE.
                        EXPECT_EQ(log.find("About to execute") == std::string::npos, row.log_level_max >= 0) << log;

                        char buf[512];
                        // One read is enough, as the writer has finished. Reading on until the end
                        // of the file would block, because this process keeps the write end open
                        // as its own standard output.
                        ssize_t n = read(r0.get(), buf, sizeof(buf));
                        ASSERT_GT(n, 0);
                        // The last character is the newline that echo adds; it is cut off so that
                        // it does not stick to the sixth word. echo does not print its own name,
                        // so the first word is the first real argument.
                        std::vector<std::string> args = split(std::string(buf, n - 1), ' ');
                        ASSERT_EQ(args.size(), 6U) << std::string(buf, n);
                        EXPECT_EQ(args[0], "--deserialize");
                        // The number of the descriptor from which the executor reads its
                        // serialized input. 0 to 2 are the standard descriptors, so it has to be 3
                        // or more; the exact number is left open.
                        EXPECT_GE(std::stoi(args[1]), 3);
                        EXPECT_EQ(args[2], "--log-level");
                        EXPECT_EQ(args[3], row.level);
                        EXPECT_EQ(args[4], "--log-target");
                        EXPECT_EQ(args[5], "console"); // a test run passes the manager's own target
                }

                // Outside a test run, with no log daemon, the executor logs to the kernel.
                fx.m->test_run = MANAGER_TEST_NORMAL;
                EXPECT_EQ(manager_get_executor_log_target(fx.m), LOG_TARGET_KMSG);
                // Puts back the mode the manager was created with, so that the fixture's
                // destructor frees it as the test run it is.
                fx.m->test_run = MANAGER_TEST_RUN_MINIMAL;
        });
}

// The executor's failure is the command's exit status, named by the exit-status table.
TEST(ExecSpawnTest, MissingCommandExitsWithExec) {
        vxtest::run_in_cgroup_sandbox([&] {
                SpawnFixture fx;
                ASSERT_NE(fx.u, nullptr);
                // Empties the fixture's sleep command before another one is set in its place. The
                // tests that run something else follow the same order.
                exec_command_done(&fx.u->command);
                ASSERT_EQ(exec_command_set(&fx.u->command, "/nonexistent/command", nullptr), 0);
                ExecParameters p = fx.params();
                PidRef pid = PIDREF_NULL;
                // The spawn itself succeeds: it only starts the executor, and the missing program
                // is noticed later, when the executor tries to run it. The error can thus be seen
                // in the exit status alone, not in the return value.
                ASSERT_EQ(fx.spawn(&p, &pid), 0);
                int status;
                ASSERT_EQ(waitpid(pid.pid, &status, 0), pid.pid);
                EXPECT_TRUE(WIFEXITED(status)) << status;
                EXPECT_EQ(WEXITSTATUS(status), 203); // "EXEC"
                pidref_done(&pid);
        });
}

TEST(ExecSpawnTest, LogLevelReturnsOnFailure) {
        vxtest::run_in_cgroup_sandbox([&] {
                SpawnFixture fx;
                ASSERT_NE(fx.u, nullptr);
                // The unit's level is applied for the length of the call. It is stricter than the
                // test's debug level, which makes it visible below whether the old level came
                // back; the error message still passes, since errors rank above notices.
                fx.u->exec.log_level_max = LOG_NOTICE;
                // A relative path without a leading "-" is refused. The environment files are
                // loaded before any process is started, so this makes the call fail early, after
                // the log level was changed.
                ASSERT_EQ(strv_extend(&fx.u->exec.environment_files, "relative/env"), 0);
                ExecParameters p = fx.params();
                PidRef pid = PIDREF_NULL;
                std::string log = capture_log([&] { EXPECT_EQ(fx.spawn(&p, &pid), -EINVAL); });
                EXPECT_LOGGED(log, "a.service: Failed to load environment files: ");
                // The early return has to undo the change of the level just like the successful
                // path does; otherwise one failing unit would silence the manager's later debug
                // messages.
                EXPECT_EQ(log_get_max_level(), LOG_DEBUG);
                EXPECT_EQ(pid.pid, 0);
        });
}

TEST(ExecSpawnTest, EnvironmentFiles) {
        vxtest::TempDir dir{"exec-env"};
        const std::string d = dir.path();
        // A is set twice in one file to show that the later line wins: A=one is the value expected
        // in the rows that read this file.
        vxtest::write_file(d + "/1.env", "A=1\nB=1\nA=one\n");
        vxtest::write_file(d + "/2.env", "B=2\nC=2\n");
        // The length is given because the text contains a NUL byte, at which the string would end
        // otherwise. Both assignments, the NUL and the newline make 8 bytes.
        vxtest::write_file(d + "/bad", std::string("A=1\0B=2\n", 8)); // a NUL byte: refused
        struct Row {
                const char *name;
                std::vector<std::string> entries;
                int result;
                std::vector<std::string> env;
        };
        // A variable keeps the place where it first appeared and takes the value read last.
        // Reading 2.env and then 1.env sets B=2 and C=2, then adds A and overwrites B, which gives
        // B=1, C=2, A=one. A leading "-" turns a missing, relative or unparsable file into one
        // that is skipped; without it the same file makes the whole call fail.
        const Row rows[] = {
                {"later files and lines win", {d + "/1.env", d + "/2.env"}, 0, {"A=one", "B=2", "C=2"}},
                {"glob order", {d + "/*.env"}, 0, {"A=one", "B=2", "C=2"}},
                {"entry order", {d + "/2.env", d + "/1.env"}, 0, {"B=1", "C=2", "A=one"}},
                {"missing, optional", {"-" + d + "/missing", d + "/2.env"}, 0, {"B=2", "C=2"}},
                {"missing", {d + "/missing"}, -ENOENT, {}},
                {"relative, optional", {"-relative.env", d + "/2.env"}, 0, {"B=2", "C=2"}},
                {"relative", {"relative.env"}, -EINVAL, {}},
                {"nothing", {"-" + d + "/none*"}, 0, {}},
                {"unparsable, optional: the other files stay", {"-" + d + "/*"}, 0, {"A=one", "B=2", "C=2"}},
                {"unparsable", {d + "/*"}, -EBADMSG, {}},
        };
        for (const Row &row : rows) {
                ExecContext c;
                exec_context_init(&c);
                for (const std::string &e : row.entries)
                        ASSERT_EQ(strv_extend(&c.environment_files, e.c_str()), 0);
                char **env = nullptr;
                // The loader works on a context alone, so no unit, manager or process is needed
                // here. On failure env has to stay empty, which the rows with an error check by
                // expecting an empty list.
                EXPECT_EQ(exec_context_load_environment(nullptr, &c, &env), row.result) << row.name;
                EXPECT_EQ(vxtest::strv_to_vector(env), row.env) << row.name;
                strv_free(env);
                exec_context_done(&c);
        }
}

// The system calls behind the spawn paths: the test's own cases again under strace, clone3 straight
// into the cgroup on the full layout, a plain start and a write of the process into the cgroup on the
// legacy one.
TEST(ExecSpawnTest, SpawnPathUnderStrace) {
        // The traced runs need root for their sandbox. The checks for strace and for the marker
        // variable follow before anything is started.
        if (geteuid() != 0)
                GTEST_SKIP() << "needs root";
        int status;
        vxtest::run_command("strace -V >/dev/null 2>&1", &status);
        if (status != 0)
                VX_SKIP_MISSING_PEER() << "no strace";
        // The marker is set on the command line below for the inner run. It keeps this test from
        // starting itself again inside a traced run.
        if (getenv("VX_SPAWN_UNDER_STRACE"))
                GTEST_SKIP() << "already under strace";

        struct Row {
                const char *test;
                bool into_cgroup;
        };
        for (Row row : {Row{"CgroupOfTheProcess", true}, Row{"LegacyLayoutAttachesAfterTheSpawn", false}}) {
                SCOPED_TRACE(row.test);
                vxtest::TempDir dir{"exec-strace"};
                // The leak checker cannot run under ptrace.
                const std::string trace = dir.path() + "/trace";
                // Runs this same program with a filter for one test. The path names the PID of
                // this process because /proc/self would mean the shell or strace by the time it is
                // resolved. -f follows the child processes, where the sandbox and the spawns take
                // place, and -o keeps the trace apart from the test's own output.
                std::string out = vxtest::run_command(
                        "VX_SPAWN_UNDER_STRACE=1 ASAN_OPTIONS=detect_leaks=0 strace -f -qq -e trace=clone3,openat -o " +
                                trace + " /proc/" + std::to_string(getpid()) + "/exe --gtest_filter=ExecSpawnTest." +
                                row.test + " 2>&1",
                        &status);
                ASSERT_EQ(status, 0) << out;
                std::string t = vxtest::read_file(trace);
                bool via = false, plain = false, attached = false;
                for (const std::string &line : split(t, '\n')) {
                        // Only process starts that ask for a PID descriptor are counted, which
                        // leaves out other uses of clone3 in the traced program. Such a start
                        // counts as via or plain depending on whether it names the cgroup flag.
                        if (line.find("clone3(") != std::string::npos &&
                            line.find("CLONE_PIDFD") != std::string::npos) {
                                if (line.find("CLONE_INTO_CGROUP") != std::string::npos)
                                        via = true;
                                else
                                        plain = true;
                        }
                        // Opening the unit's process list for writing is taken as the sign of an
                        // attach, because only clone3 and openat are traced and the write itself
                        // is not in the trace.
                        if (line.find("/a.service/cgroup.procs") != std::string::npos &&
                            line.find("O_WRONLY") != std::string::npos)
                                attached = true;
                }
                EXPECT_EQ(via, row.into_cgroup) << t;
                EXPECT_EQ(attached, !row.into_cgroup) << t;
                // A plain start is demanded on the legacy layout only. On the full layout it may
                // occur as well, since that test has a row without a cgroup path, so it is neither
                // required nor forbidden there.
                EXPECT_TRUE(plain || row.into_cgroup) << t;
        }
}

// The command of a probe run: this test program itself, which mounts a tmpfs on the directory in
// VX_TEST_MOUNT_PROBE before anything else runs and exits with 100 plus the errno (0 when mounted).
__attribute__((constructor)) void mount_probe() {
        // As a constructor this runs before main(), in each start of the program. Without the
        // variable it returns at once and the tests run as usual; with it the process ends here
        // and no test framework is started.
        const char *dir = getenv("VX_TEST_MOUNT_PROBE");
        if (!dir)
                return;
        // errno is taken in the same expression, before another call can change it. A refusal with
        // EPERM, which is 1, gives exit status 101 and a working mount gives 100, values apart
        // from the usual small statuses and from the executor's own ones at 200 and above.
        int r = mount("none", dir, "tmpfs", 0, nullptr) < 0 ? errno : 0;
        if (r == 0)
                (void) umount(dir);
        // Ends the process without running exit handlers or the destructors of static objects, as
        // the program proper was never started.
        _exit(100 + r);
}

// The line of /proc/<pid>/status with this key, without the key.
std::string status_field(pid_t pid, const std::string &key) {
        // A line looks like "CapBnd:", a tab and the value, so the key's length plus 2 skips the
        // colon and the tab. Matching the colon keeps a key from matching a longer one that starts
        // the same. Tabs inside the value stay, and an unknown key gives an empty string.
        for (const std::string &l : split(proc(pid, "status"), '\n'))
                if (l.starts_with(key + ":"))
                        return l.substr(key.size() + 2);
        return "";
}

// The highest hard limit on open files that a child of this process can get. With CAP_SYS_RESOURCE
// a hard limit may be raised, so nothing here bounds it; otherwise it is the limit this process
// has. For a limit of 4096 without the capability, the LimitNOFILE row then expects "1024:4096"
// instead of "1024:524288".
rlim_t own_hard_nofile() {
        struct rlimit rl;
        if (getrlimit(RLIMIT_NOFILE, &rl) < 0)
                return 0;
        if (have_effective_cap(CAP_SYS_RESOURCE) > 0)
                return RLIM_INFINITY;
        return rl.rlim_max;
}

// Each row sets one attribute; the sleeping command shows it.
TEST(ExecSpawnTest, ExecutorAppliesProcessAttributes) {
        // set changes the context before the spawn, shown reads the attribute from outside while
        // the command sleeps, and want is the text it must give. The lambdas become plain function
        // pointers, so they cannot capture anything. The table is filled before the sandbox
        // starts, and the expected values taken from this process are those it had at that time.
        // Capability masks are in hexadecimal: CAP_NET_BIND_SERVICE is number 10, and bit 10 is
        // 0x400.
        struct Row {
                const char *name;
                void (*set)(ExecContext *c);
                std::string (*shown)(pid_t pid);
                std::string want;
        } rows[] = {
                {"CapabilityBoundingSet",
                 [](ExecContext *c) { c->capability_bounding_set = 1ULL << CAP_NET_BIND_SERVICE; },
                 [](pid_t p) { return status_field(p, "CapBnd"); }, "0000000000000400"},
                {"AmbientCapabilities",
                 [](ExecContext *c) { c->capability_ambient_set = 1ULL << CAP_NET_BIND_SERVICE; },
                 [](pid_t p) { return status_field(p, "CapAmb"); }, "0000000000000400"},
                {"NoNewPrivileges", [](ExecContext *c) { c->no_new_privileges = true; },
                 [](pid_t p) { return status_field(p, "NoNewPrivs"); }, "1"},
                {"LimitNOFILE",
                 [](ExecContext *c) {
                         // The limit is a pointer in the context, null when not set, and the
                         // context frees it, so it has to come from malloc() and not from a local
                         // variable.
                         c->rlimit[RLIMIT_NOFILE] = static_cast<struct rlimit *>(malloc(sizeof(struct rlimit)));
                         *c->rlimit[RLIMIT_NOFILE] = {1024, 524288};
                 },
                 [](pid_t p) {
                         for (const std::string &l : split(proc(p, "limits"), '\n'))
                                 if (l.starts_with("Max open files")) {
                                         std::vector<std::string> w;
                                         // The first 14 characters are the label "Max open files".
                                         // The columns behind it are padded with several blanks,
                                         // which split() returns as empty pieces; these are
                                         // dropped, and the first two words left are the soft and
                                         // the hard limit.
                                         for (const std::string &x : split(l.substr(14), ' '))
                                                 if (!x.empty())
                                                         w.push_back(x);
                                         return w.size() >= 2 ? w[0] + ":" + w[1] : l;
                                 }
                         return std::string{};
                 },
                 // The hard limit goes as high as this process may raise it.
                 "1024:" + std::to_string(std::min<rlim_t>(524288, own_hard_nofile()))},
                {"Nice",
                 [](ExecContext *c) {
                         // Zero is a valid niceness too, so the value alone cannot say whether it
                         // was chosen; the flag next to it does. The same pair of fields appears
                         // in the scheduling, I/O priority, OOM score and core dump rows, and both
                         // have to be set.
                         c->nice = 5;
                         c->nice_set = true;
                 },
                 [](pid_t p) {
                         errno = 0;
                         return std::to_string(getpriority(PRIO_PROCESS, p));
                 },
                 "5"},
                {"CPUSchedulingPolicy",
                 [](ExecContext *c) {
                         c->cpu_sched_policy = SCHED_BATCH;
                         c->cpu_sched_set = true;
                 },
                 [](pid_t p) { return std::to_string(sched_getscheduler(p)); }, std::to_string(SCHED_BATCH)},
                {"IOScheduling",
                 [](ExecContext *c) {
                         // The class sits above bit 13 and the level within the class below it.
                         // The idle class is 3, so the value is 3 << 13, or 24576, and the kernel
                         // returns it in the same form.
                         c->ioprio = (3 << 13) | 0; // idle
                         c->ioprio_set = true;
                 },
                 [](pid_t p) { return std::to_string(syscall(__NR_ioprio_get, 1, p)); }, std::to_string(3 << 13)},
                {"CPUAffinity", [](ExecContext *c) { ASSERT_EQ(parse_cpu_set("0", &c->cpu_set), 0); },
                 [](pid_t p) {
                         cpu_set_t set;
                         CPU_ZERO(&set);
                         if (sched_getaffinity(p, sizeof(set), &set) < 0)
                                 return std::string{"error"};
                         // The count alone would not tell which CPU is left, so "+0" is added when
                         // CPU 0 is in the set. "1+0" means exactly CPU 0; a mask that was not
                         // applied on a machine with four CPUs would give "4+0".
                         return std::to_string(CPU_COUNT(&set)) + (CPU_ISSET(0, &set) ? "+0" : "");
                 },
                 "1+0"},
                // Without a setting the command runs as we do: the spawn's boost ends with the executor's start.
                {"NoSchedulingSetting", [](ExecContext *) {},
                 [](pid_t p) {
                         // Policy and niceness are compared with those of the test process itself.
                         // A boost that outlived the executor would show here as another policy or
                         // a lower number.
                         return std::to_string(sched_getscheduler(p)) + "/" +
                                std::to_string(getpriority(PRIO_PROCESS, p));
                 },
                 std::to_string(sched_getscheduler(0)) + "/" + std::to_string(getpriority(PRIO_PROCESS, 0))},
                {"OOMScoreAdjust",
                 [](ExecContext *c) {
                         c->oom_score_adjust = 500;
                         c->oom_score_adjust_set = true;
                 },
                 [](pid_t p) { return proc(p, "oom_score_adj"); }, "500\n"},
                {"CoredumpFilter",
                 [](ExecContext *c) {
                         // The kernel prints this mask as eight hexadecimal digits, so 0x21 comes
                         // back as "00000021". Values read with proc() keep the newline at the
                         // end, unlike those from status_field().
                         c->coredump_filter = 0x21;
                         c->coredump_filter_set = true;
                 },
                 [](pid_t p) { return proc(p, "coredump_filter"); }, "00000021\n"},
                {"TimerSlackNSec", [](ExecContext *c) { c->timer_slack_nsec = 123456; },
                 [](pid_t p) { return proc(p, "timerslack_ns"); }, "123456\n"},
                {"SystemCallFilter",
                 [](ExecContext *c) {
                         // Adds the group to a map that must exist already; the loop below creates
                         // it for this row. The value 2 expected in the status is the kernel's
                         // mode for a system call filter.
                         ASSERT_EQ(seccomp_filter_set_add_by_name(c->syscall_filter, true, "@mount"), 0);
                 },
                 [](pid_t p) { return status_field(p, "Seccomp"); }, "2"},
        };
        vxtest::run_in_cgroup_sandbox([&] {
                for (const Row &row : rows) {
                        // A new fixture for each row, though the sandbox is shared, so that one
                        // row's setting cannot show up in the next one's command.
                        SpawnFixture fx;
                        ASSERT_NE(fx.u, nullptr);
                        if (std::string{row.name} == "SystemCallFilter")
                                fx.u->exec.syscall_filter = hashmap_new(nullptr);
                        row.set(&fx.u->exec);
                        ExecParameters p = fx.params();
                        PidRef pid = PIDREF_NULL;
                        ASSERT_EQ(fx.spawn(&p, &pid), 0) << row.name;
                        fx.wait_exec();
                        EXPECT_EQ(row.shown(pid.pid), row.want) << row.name;
                        kill_and_reap(&pid);
                }
        });
}

// A command run as another user holds the ambient capabilities it asked for, as its only ones, and
// nothing when it asked for none.
TEST(ExecSpawnTest, AmbientCapabilitiesOfAnotherUser) {
        if (geteuid() != 0)
                GTEST_SKIP() << "needs root";
        // CAP_NET_BIND_SERVICE is 10 and CAP_NET_RAW is 13, so the first mask is 0x400 + 0x2000 =
        // 0x2400. The second row shows that changing to the other user leaves no capability behind
        // when none was asked for.
        struct Row {
                uint64_t ambient;
                const char *caps;
        } rows[] = {
                {(1ULL << CAP_NET_BIND_SERVICE) | (1ULL << CAP_NET_RAW), "0000000000002400"},
                {0, "0000000000000000"},
        };
        vxtest::run_in_cgroup_sandbox([&] {
                for (const Row &row : rows) {
                        SpawnFixture fx;
                        ASSERT_NE(fx.u, nullptr);
                        fx.u->exec.user = strdup("65534");
                        fx.u->exec.capability_ambient_set = row.ambient;
                        ExecParameters p = fx.params();
                        PidRef pid = PIDREF_NULL;
                        ASSERT_EQ(fx.spawn(&p, &pid), 0) << row.caps;
                        fx.wait_exec();
                        // The four numbers are the real, effective, saved and file system user
                        // IDs, separated by tabs. All of them have to change: a saved ID of 0
                        // would let the command go back to root.
                        EXPECT_EQ(status_field(pid.pid, "Uid"), "65534\t65534\t65534\t65534");
                        // The three sets must be equal. Ambient capabilities are what a program
                        // started as another user keeps over an exec, so anything more in the
                        // permitted or effective set would have come from the executor.
                        for (const char *key : {"CapAmb", "CapPrm", "CapEff"})
                                EXPECT_EQ(status_field(pid.pid, key), row.caps) << key;
                        kill_and_reap(&pid);
                }
        });
}

// The executor starts with the ambient set the manager was started with, and the manager is left
// without one; a set that cannot be raised fails the spawn before any process exists.
TEST(ExecSpawnTest, StartingAmbientSet) {
        if (geteuid() != 0)
                GTEST_SKIP() << "needs root";
        vxtest::run_in_cgroup_sandbox([&] {
                // An ambient capability must be inheritable too.
                ASSERT_EQ(keep_capability(CAP_NET_RAW), 0);
                SpawnFixture fx;
                ASSERT_NE(fx.u, nullptr);
                // Set by hand here in place of what the manager saved at its own start.
                // CAP_NET_RAW is number 13, so the command's ambient mask has bit 13 alone:
                // 0x2000.
                fx.m->saved_ambient_set = 1ULL << CAP_NET_RAW;
                ExecParameters p = fx.params();
                PidRef pid = PIDREF_NULL;
                ASSERT_EQ(fx.spawn(&p, &pid), 0);
                fx.wait_exec();
                EXPECT_EQ(status_field(pid.pid, "CapAmb"), "0000000000002000");
                kill_and_reap(&pid);
                // Starts with all bits set, so that a call which does not fill it in cannot pass
                // for an empty set.
                uint64_t own = UINT64_MAX;
                EXPECT_GE(capability_get_ambient(&own), 0);
                // The set is raised in this process for the sake of the child and has to be
                // dropped again after the spawn; otherwise each later child of the manager would
                // inherit it.
                EXPECT_EQ(own, 0u);

                // Not inheritable here, so the kernel refuses to raise it.
                fx.m->saved_ambient_set = 1ULL << CAP_SYS_TIME;
                p = fx.params();
                std::string log = capture_log([&] { EXPECT_EQ(fx.spawn(&p, &pid), -EPERM); });
                EXPECT_LOGGED(log, "a.service: Failed to apply the starting ambient set: ");
                EXPECT_EQ(pid.pid, 0);
        });
}

// Runs the unit's command to its end; returns its exit status, or -1.
int run_to_end(SpawnFixture &fx, ExecParameters *p, ExecRuntime *runtime = nullptr) {
        // The exit status of a process is between 0 and 255, so -1 cannot be mistaken for one. It
        // stands for a spawn that failed, a wait that failed and a command that was killed by a
        // signal. The exec pipe is not read here: a command that ends by itself is waited for
        // directly.
        PidRef pid = PIDREF_NULL;
        if (fx.spawn(p, &pid, runtime) < 0)
                return -1;
        int status;
        pid_t r = waitpid(pid.pid, &status, 0);
        pidref_done(&pid);
        return r > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The short form for tests that need no special parameters. Which of the two functions is meant
// depends on the type of the second argument, so a bare nullptr there would be ambiguous.
int run_to_end(SpawnFixture &fx, ExecRuntime *runtime = nullptr) {
        ExecParameters p = fx.params();
        return run_to_end(fx, &p, runtime);
}

TEST(ExecSpawnTest, UMaskAndWorkingDirectory) {
        vxtest::run_in_cgroup_sandbox([&] {
                vxtest::TempDir dir{"vx-exec-umask"};
                {
                        SpawnFixture fx;
                        ASSERT_NE(fx.u, nullptr);
                        exec_command_done(&fx.u->command);
                        // The shell writes to a relative name, so the file shows both settings at
                        // once: where it appears proves the working directory, and its mode proves
                        // the mask.
                        ASSERT_EQ(exec_command_set(&fx.u->command, "/bin/sh", "-c", "echo > new", nullptr), 0);
                        fx.u->exec.umask = 0077;
                        fx.u->exec.working_directory = strdup(dir.path().c_str());
                        ASSERT_EQ(run_to_end(fx), 0);
                        struct stat st;
                        ASSERT_EQ(stat((dir / "new").c_str(), &st), 0);
                        // The shell asks for mode 0666 and the mask 0077 takes away the bits of
                        // group and others: 0600. With a usual mask of 0022 it would be 0644.
                        EXPECT_EQ(st.st_mode & 07777, 0600u);
                }
                // The same missing directory is used in both rows. If it may be missing the
                // command runs and exits with 0, otherwise the executor gives up before the
                // command and exits with its own status.
                struct {
                        bool missing_ok;
                        int status;
                } rows[] = {{true, 0}, {false, 200}}; // 200: "CHDIR"
                for (const auto &row : rows) {
                        SpawnFixture fx;
                        ASSERT_NE(fx.u, nullptr);
                        exec_command_done(&fx.u->command);
                        ASSERT_EQ(exec_command_set(&fx.u->command, "/bin/true", nullptr), 0);
                        fx.u->exec.working_directory = strdup((dir / "missing").c_str());
                        fx.u->exec.working_directory_missing_ok = row.missing_ok;
                        EXPECT_EQ(run_to_end(fx), row.status) << row.missing_ok;
                }
        });
}

// The executor prepares the unit's terminal before the command runs: sized as set, then hung up.
TEST(ExecSpawnTest, ExecutorPreparesTheTerminal) {
        vxtest::run_in_cgroup_sandbox([&] {
                // The reset locks /dev/console: a stand-in of this namespace's own, never the machine's.
                vxtest::Pty console, tty;
                // Needs to be in place before the spawn, because the executor opens the console by
                // this path. The mount exists only in the sandbox's own mount namespace.
                vxtest::bind_mount(console.path, "/dev/console");
                SpawnFixture fx;
                ASSERT_NE(fx.u, nullptr);
                exec_command_done(&fx.u->command);
                ASSERT_EQ(exec_command_set(&fx.u->command, "/bin/true", nullptr), 0);
                fx.u->exec.tty_path = strdup(tty.path.c_str());
                fx.u->exec.tty_rows = 40;
                fx.u->exec.tty_cols = 100;
                fx.u->exec.tty_vhangup = true;
                // As a command that may take the terminal: the others leave it to the one that holds it.
                ExecParameters p = fx.params(EXEC_APPLY_PERMISSIONS | EXEC_TTY_STDIN);
                ASSERT_EQ(run_to_end(fx, &p), 0);
                struct winsize w = {};
                // The size is read from the master side, since the slave the test holds is of no
                // use after the hang-up.
                ASSERT_EQ(ioctl(tty.master.get(), TIOCGWINSZ, &w), 0);
                EXPECT_EQ(w.ws_row, 40);
                EXPECT_EQ(w.ws_col, 100);
                // This slave was opened before the spawn. A hang-up cuts off the descriptors
                // already open on a terminal, so the write fails with EIO although the test never
                // closed it.
                EXPECT_EQ(write(tty.slave.get(), "x", 1), -1); // hung up under us
                EXPECT_EQ(errno, EIO);
        });
}

// The executor gives the command its own mount and network namespaces.
TEST(ExecSpawnTest, SandboxingSettingsReachTheCommand) {
        vxtest::run_in_cgroup_sandbox([&] {
                // A file in the sandbox's own /tmp. The PrivateTmp= script must not find it, which
                // shows that the command has another directory mounted there.
                vxtest::write_file("/tmp/visible", "");
                char *tmp = nullptr, *var_tmp = nullptr;
                ASSERT_EQ(setup_tmp_dirs("a.service", &tmp, &var_tmp), 0);
                int netns[2];
                // The pair is the storage for the network namespace: the descriptor of the
                // namespace is left in it as an unread message, from which a later process of the
                // same runtime can take it. The slots for IPC are marked as not in use.
                ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, netns), 0);
                ExecSharedRuntime shared = {.tmp_dir = tmp,
                                            .var_tmp_dir = var_tmp,
                                            .netns_storage_socket = {netns[0], netns[1]},
                                            .ipcns_storage_socket = {-EBADF, -EBADF}};
                ExecRuntime runtime = {.shared = &shared, .ephemeral_storage_socket = {-EBADF, -EBADF}};

                // Each script runs as the unit's command and checks the setting from inside. The
                // first two rows both use the strict protection and differ in no_new_privileges
                // alone, so the nosuid option on the root mount can be put down to that setting.
                struct Row {
                        const char *what;
                        const char *script; // exits 0 when the command sees what the setting promises
                        void (*set)(ExecContext *c);
                } rows[] = {
                        // access() tells a read-only file system without writing anything.
                        {"ProtectSystem=strict",
                         "test ! -w /usr && test ! -w /etc && test -w /proc/self/fd && "
                         "! findmnt -no OPTIONS / | grep -qw nosuid",
                         [](ExecContext *c) { c->protect_system = PROTECT_SYSTEM_STRICT; }},
                        {"NoNewPrivileges=", "findmnt -no OPTIONS / | grep -qw nosuid",
                         [](ExecContext *c) {
                                 c->protect_system = PROTECT_SYSTEM_STRICT;
                                 c->no_new_privileges = true;
                         }},
                        {"PrivateTmp=", "test ! -e /tmp/visible && test -z \"$(ls -A /tmp)$(ls -A /var/tmp)\"",
                         [](ExecContext *c) { c->private_tmp = PRIVATE_TMP_CONNECTED; }},
                        {"PrivateNetwork=", "test \"$(ls /sys/class/net)\" = lo",
                         [](ExecContext *c) { c->private_network = true; }},
                };
                for (const Row &row : rows) {
                        SpawnFixture fx;
                        ASSERT_NE(fx.u, nullptr);
                        exec_command_done(&fx.u->command);
                        ASSERT_EQ(exec_command_set(&fx.u->command, "/bin/sh", "-c", row.script, nullptr), 0);
                        row.set(&fx.u->exec);
                        // The rows share one runtime but not one fixture. The temporary
                        // directories and the namespace storage are handed to each spawn, and the
                        // context decides which of them is used.
                        EXPECT_EQ(run_to_end(fx, &runtime), 0) << row.what;
                }
                // The network namespace is a new one, and stays stored for the runtime's next process.
                int stored = receive_one_fd(netns[0], MSG_PEEK | MSG_DONTWAIT);
                // The message was only peeked at, so it is still in the socket while the test
                // holds a descriptor of its own, which it has to close.
                ASSERT_GE(stored, 0);
                struct stat ns, ours;
                ASSERT_EQ(fstat(stored, &ns), 0);
                ASSERT_EQ(stat("/proc/self/ns/net", &ours), 0);
                // A namespace is identified by the inode of its file. Different numbers mean that
                // the command ran in a network namespace other than the test's.
                EXPECT_NE(ns.st_ino, ours.st_ino);
                safe_close(stored);
                safe_close_pair(netns);
                // The two paths were allocated by setup_tmp_dirs() and the runtime only points to
                // them, so they are freed here, after the last spawn that uses them.
                free(tmp);
                free(var_tmp);
        });
}

// Runs the fixture's command with the manager's runtime directory given, as the manager gives it.
int run_with_runtime_prefix(SpawnFixture &fx, unsigned flags = EXEC_APPLY_PERMISSIONS, bool wait = true,
                            PidRef *ret = nullptr) {
        // The prefix takes a pointer to writable characters, which a string literal is not. Being
        // static, the array is also still there for a command that goes on running after this
        // function returns.
        static char runtime[] = "/run";
        ExecParameters p = fx.params(flags);
        p.prefix[EXEC_DIRECTORY_RUNTIME] = runtime;
        PidRef pid = PIDREF_NULL;
        if (fx.spawn(&p, &pid) < 0)
                return -1;
        // Without waiting, the running process is handed over through ret, which must not be null
        // then, and the caller has to collect it with wait_status(). The exec pipe stays in the
        // fixture, so wait_exec() can be called first.
        if (!wait) {
                *ret = pid;
                return 0;
        }
        int status;
        pid_t r = waitpid(pid.pid, &status, 0);
        pidref_done(&pid);
        return r > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits for a command started earlier and gives up the reference. It follows the same rule as
// run_to_end(): the exit status, or -1 if the process did not end by itself.
int wait_status(PidRef *pid) {
        int status;
        pid_t r = waitpid(pid->pid, &status, 0);
        pidref_done(pid);
        return r > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The blank before the path makes it match at the start of a field only. The path is not closed at
// its end, so a mount on it counts as well as one further down.
bool mounted_below(const std::string &path) {
        return vxtest::read_file("/proc/self/mountinfo").find(" " + path) != std::string::npos;
}

// The directories the executor derives from the unit's name: a disconnected /tmp of the namespace's
// own, the credentials directory shown read-only, and the propagation directory.
TEST(ExecSpawnTest, NamespaceDirectoriesOfTheUnit) {
        vxtest::run_in_cgroup_sandbox([&] {
                // As on a booted system, where mounts of the manager's namespace reach the units'.
                ASSERT_EQ(mount(nullptr, "/run", nullptr, MS_SHARED, nullptr), 0);
                // What the manager makes at start-up, for the units without credentials.
                vxtest::make_dirs("/run/vexmora");
                ASSERT_EQ(make_inaccessible_nodes("/run/vexmora", UID_INVALID, GID_INVALID), 0);
                vxtest::write_file("/tmp/visible", "");
                vxtest::write_file("/var/tmp/visible", "");

                // Each process gets empty ones again; nothing reaches the host's directories.
                for (int i = 0; i < 2; i++) {
                        // Run twice with the same unit name: the script demands empty directories
                        // and then leaves a file in each, so the second run would fail if it were
                        // shown the first one's. Writing to /tmp before looking in /var/tmp also
                        // proves that the two are not the same directory.
                        SpawnFixture fx;
                        ASSERT_NE(fx.u, nullptr);
                        exec_command_done(&fx.u->command);
                        ASSERT_EQ(
                                exec_command_set(&fx.u->command, "/bin/sh", "-c",
                                                 "test -z \"$(ls -A /tmp)$(ls -A /var/tmp)\" && "
                                                 "test \"$(stat -c %a /tmp) $(stat -c %a /var/tmp)\" = '1777 1777' && "
                                                 "echo > /tmp/mine && ! test -e /var/tmp/mine && echo > /var/tmp/mine",
                                                 nullptr),
                                0);
                        fx.u->exec.private_tmp = PRIVATE_TMP_DISCONNECTED;
                        EXPECT_EQ(run_with_runtime_prefix(fx), 0) << "PrivateTmp=disconnected, run " << i;
                }
                // Seen from the manager's side: the files the commands wrote are not in the real
                // directories, and no mount is left behind, although mounts under /run are shared
                // between the namespaces.
                EXPECT_NE(access("/tmp/mine", F_OK), 0);
                EXPECT_NE(access("/var/tmp/mine", F_OK), 0);
                EXPECT_FALSE(mounted_below("/run/vexmora/unit-private"));

                {
                        // Another unit's credentials stay hidden.
                        vxtest::make_dirs("/run/credentials/b.service");
                        vxtest::write_file("/run/credentials/b.service/secret", "b");
                        SpawnFixture fx;
                        ASSERT_NE(fx.u, nullptr);
                        exec_command_done(&fx.u->command);
                        ASSERT_EQ(exec_command_set(&fx.u->command, "/bin/sh", "-c",
                                                   "test \"$(cat /run/credentials/a.service/foo)\" = bar && "
                                                   "test \"$(ls /run/credentials)\" = a.service && "
                                                   "! test -w /run/credentials/a.service",
                                                   nullptr),
                                  0);
                        fx.u->exec.protect_system = PROTECT_SYSTEM_STRICT;
                        // The length is given because a credential need not be text; 3 covers
                        // "bar" without the terminating NUL. The value is a heap copy handed over
                        // to the context.
                        ASSERT_EQ(exec_context_put_set_credential(&fx.u->exec, "foo", strdup("bar"), 3, false), 0);
                        EXPECT_EQ(run_with_runtime_prefix(fx, EXEC_APPLY_PERMISSIONS | EXEC_CREDENTIALS_FRESH), 0);
                }

                {
                        // The notification socket stays reachable where the namespace hides its directory.
                        int notify = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                        ASSERT_GE(notify, 0);
                        sockaddr_un sa = {.sun_family = AF_UNIX, .sun_path = "/run/test-notify"};
                        // Binding creates the socket file in /run. The script tests for exactly
                        // this kind of file under the path it finds in NOTIFY_SOCKET.
                        ASSERT_EQ(bind(notify, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
                        SpawnFixture fx;
                        ASSERT_NE(fx.u, nullptr);
                        exec_command_done(&fx.u->command);
                        ASSERT_EQ(exec_command_set(&fx.u->command, "/bin/sh", "-c",
                                                   "test -S \"$NOTIFY_SOCKET\" && ! test -e /run/credentials/b.service",
                                                   nullptr),
                                  0);
                        // An empty file system over /run hides all that is there, as the missing
                        // credentials directory of the other unit shows. The socket has to be
                        // brought back into it on purpose.
                        ASSERT_EQ(temporary_filesystem_add(&fx.u->exec.temporary_filesystems,
                                                           &fx.u->exec.n_temporary_filesystems, "/run", nullptr),
                                  0);
                        static char path[] = "/run/test-notify";
                        ExecParameters p = fx.params();
                        p.notify_socket = path;
                        PidRef pid = PIDREF_NULL;
                        ASSERT_EQ(fx.spawn(&p, &pid), 0);
                        EXPECT_EQ(wait_status(&pid), 0);
                        safe_close(notify);
                }

                {
                        // A mount made in the propagation directory once the command runs appears inside.
                        ASSERT_EQ(mkfifo("/tmp/go", 0600), 0);
                        SpawnFixture fx;
                        ASSERT_NE(fx.u, nullptr);
                        exec_command_done(&fx.u->command);
                        // The shell blocks on the FIFO until the test writes to it. This is what
                        // makes sure that the mount below is made after the command's namespace is
                        // complete, and that the check runs after the mount.
                        ASSERT_EQ(exec_command_set(&fx.u->command, "/bin/sh", "-c",
                                                   "read line < /tmp/go && "
                                                   "test \"$(cat /run/vexmora/incoming/m/flag)\" = here && "
                                                   "! test -w /run/vexmora/incoming",
                                                   nullptr),
                                  0);
                        fx.u->exec.protect_system = PROTECT_SYSTEM_STRICT;
                        PidRef pid = PIDREF_NULL;
                        // Does not wait for the end: the command is blocked on the FIFO, so
                        // waiting for it here would never return.
                        ASSERT_EQ(run_with_runtime_prefix(fx, EXEC_APPLY_PERMISSIONS, false, &pid), 0);
                        // Once the shell has taken over, its mount namespace is finished. Without
                        // this wait the mount could be made before the namespace was, and would
                        // then be copied into it instead of being propagated.
                        fx.wait_exec();
                        struct stat st;
                        ASSERT_EQ(stat("/run/vexmora/propagate/a.service", &st), 0);
                        // The test never made this directory, so the spawn did. Only its owner may
                        // enter it, because whatever is mounted there appears inside the unit.
                        EXPECT_EQ(st.st_mode & 07777, 0700u);
                        vxtest::mkdir_mount_tmpfs("/run/vexmora/propagate/a.service/m");
                        vxtest::write_file("/run/vexmora/propagate/a.service/m/flag", "here");
                        // Opened for reading and writing so that the open does not block, even if
                        // the shell has not reached its own open yet. The descriptor also has to
                        // stay open until the command has ended: a FIFO that nobody holds open
                        // loses what was written to it.
                        int go = open("/tmp/go", O_RDWR | O_CLOEXEC);
                        ASSERT_GE(go, 0);
                        EXPECT_EQ(write(go, "go\n", 3), 3);
                        EXPECT_EQ(wait_status(&pid), 0);
                        safe_close(go);
                }
        });
}

// The root image's verity data reaches the set-up, from the settings or from the image's side files: this
// plain file system has no valid hash tree, so with verity data the set-up fails (226), and without it the
// image is the root and lacks the shell (203).
TEST(ExecSpawnTest, RootImageVerityDataReachesTheSetUp) {
        vxtest::run_in_cgroup_sandbox([&] {
                vxtest::make_dirs("/run/vexmora");
                ASSERT_EQ(make_inaccessible_nodes("/run/vexmora", UID_INVALID, GID_INVALID), 0);
                vxtest::make_dirs("/tmp/tree/etc");
                // The image is filled from a tree with nothing but an empty etc directory. It can
                // be mounted as a root, but has no /bin/sh in it, which is what the case without
                // verity data shows.
                vxtest::FsImage img;
                if (std::string why = vxtest::make_fs_image("/tmp/root.raw", "ext4", 32 << 20, img, "-d /tmp/tree");
                    !why.empty())
                        VX_SKIP_MISSING_PEER() << why;
                vxtest::write_file("/tmp/hash-tree", std::string(4096, '\0'));
                enum class Verity { None, Settings, SideFiles };
                // The order matters. The side files lie next to the image and would be found by
                // each later case, and making them takes away the hash tree file that the settings
                // case names, so they have to come last.
                for (Verity v : {Verity::None, Verity::Settings, Verity::SideFiles}) {
                        SpawnFixture fx;
                        ASSERT_NE(fx.u, nullptr);
                        exec_command_done(&fx.u->command);
                        ASSERT_EQ(exec_command_set(&fx.u->command, "/bin/sh", "-c", "true", nullptr), 0);
                        ExecContext &c = fx.u->exec;
                        c.root_image = strdup("/tmp/root.raw");
                        if (v == Verity::Settings) {
                                // The context takes over the hash, so it is allocated. Its size is
                                // stored next to it, as it is binary data and may contain NUL
                                // bytes.
                                c.root_hash = malloc(32);
                                memset(c.root_hash, 0x5a, 32);
                                c.root_hash_size = 32;
                                c.root_verity = strdup("/tmp/hash-tree");
                        }
                        if (v == Verity::SideFiles) {
                                // Side files are found by the image's name: root.raw goes with
                                // root.roothash and root.verity. The hash is written as text here,
                                // 64 hexadecimal digits for 32 bytes.
                                vxtest::write_file("/tmp/root.roothash", std::string(64, 'a'));
                                ASSERT_EQ(rename("/tmp/hash-tree", "/tmp/root.verity"), 0);
                        }
                        // EXEC_APPLY_ROOT makes the executor use the image as the command's root.
                        // The two statuses tell the stages apart: 226 means that the namespace
                        // could not be set up, 203 that it was and only the program was missing in
                        // it.
                        EXPECT_EQ(run_with_runtime_prefix(fx, EXEC_APPLY_PERMISSIONS | EXEC_APPLY_ROOT),
                                  v == Verity::None ? 203 : 226)
                                << static_cast<int>(v);
                }
        });
}

// A filtered mount(2) fails in the command with the configured errno; without the filter it works.
TEST(ExecSpawnTest, SystemCallFilterRefusesWithTheErrorNumber) {
        // Without root the mount would be refused in both runs, with the same EPERM that the
        // filter returns, and the two could not be told apart.
        if (geteuid() != 0)
                GTEST_SKIP() << "needs root";
        vxtest::run_in_cgroup_sandbox([&] {
                vxtest::TempDir dir{"vx-exec-seccomp"};
                char self[PATH_MAX];
                // readlink() writes no terminating NUL. One byte is kept free in the buffer for
                // the one added below.
                ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
                ASSERT_GT(n, 0);
                self[n] = 0;
                for (bool filtered : {true, false}) {
                        SpawnFixture fx;
                        ASSERT_NE(fx.u, nullptr);
                        exec_command_done(&fx.u->command);
                        ASSERT_EQ(exec_command_set(&fx.u->command, self, nullptr), 0);
                        // The variable turns the program into the mount probe. It is set in the
                        // unit's context and not with setenv(), because the command does not get
                        // the environment of this process.
                        std::string env = "VX_TEST_MOUNT_PROBE=" + dir.path();
                        ASSERT_EQ(strv_extend(&fx.u->exec.environment, env.c_str()), 0);
                        if (filtered) {
                                fx.u->exec.syscall_filter = hashmap_new(nullptr);
                                ASSERT_EQ(seccomp_filter_set_add_by_name(fx.u->exec.syscall_filter, true, "@mount"), 0);
                                fx.u->exec.syscall_errno = EPERM;
                        }
                        // EPERM is 1, so the filtered run must exit with 101 and the other with
                        // 100. The second run proves that the mount works in the same setting, and
                        // that the refusal comes from the filter.
                        EXPECT_EQ(run_to_end(fx), 100 + (filtered ? EPERM : 0)) << filtered;
                }
        });
}

// Creates the map and fills it, for rows whose table has no room for that. It returns nothing, as
// ASSERT_EQ needs a void function to return from.
void filter_mount_calls(ExecContext *c) {
        c->syscall_filter = hashmap_new(nullptr);
        ASSERT_EQ(seccomp_filter_set_add_by_name(c->syscall_filter, true, "@mount"), 0);
}

// The executor opens a library on the first call into it. One that cannot be loaded fails the start of a
// unit whose setting needs it with a message naming it, and no other unit; a unit with a mount namespace
// has every library opened before it, from the host's file system and not from the unit's view.
TEST(ExecSpawnTest, SettingWhoseLibraryIsMissingFailsTheStart) {
        if (geteuid() != 0)
                GTEST_SKIP() << "needs root";
        // The first two rows hide a library the setting needs, so the start fails. The third hides
        // one that its setting does not need, and the fourth takes the library away from the
        // unit's view only; both must start normally.
        struct Row {
                const char *library;
                bool hidden; // from the whole sandbox; otherwise from the unit's view only
                void (*set)(ExecContext *c, const std::string &library_path);
                int status;
        } rows[] = {
                {"libseccomp.so.2", true, [](ExecContext *c, const std::string &) { filter_mount_calls(c); },
                 EXIT_FAILURE},
                {"libcap.so.2", true,
                 [](ExecContext *c, const std::string &) { c->capability_bounding_set = 1ULL << CAP_NET_BIND_SERVICE; },
                 EXIT_FAILURE},
                {"libseccomp.so.2", true,
                 [](ExecContext *c, const std::string &) { c->protect_system = PROTECT_SYSTEM_STRICT; }, 0},
                {"libseccomp.so.2", false,
                 [](ExecContext *c, const std::string &path) {
                         // Both settings together: the filter needs the library, and the namespace
                         // makes its file inaccessible. The start works only if the library was
                         // opened before the namespace was set up.
                         filter_mount_calls(c);
                         ASSERT_EQ(strv_extend(&c->inaccessible_paths, path.c_str()), 0);
                 },
                 0},
        };
        vxtest::run_in_cgroup_sandbox([&] {
                // This process has the libraries mapped; the executor opens them by name, through the same files.
                std::string maps = vxtest::read_file("/proc/self/maps");
                // Finds the full path of a loaded library in the list of mappings. It searches for
                // the name after a slash, goes back to the blank before the path and takes all up
                // to the end of the line, so "/usr/lib/libcap.so.2.66" is found for "libcap.so.2".
                // The result is empty if the library is not mapped.
                auto mapped = [&](const char *library) {
                        size_t at = maps.find(std::string{"/"} + library);
                        if (at == std::string::npos)
                                return std::string{};
                        size_t start = maps.rfind(' ', at) + 1;
                        return maps.substr(start, maps.find('\n', at) - start);
                };
                // What InaccessiblePaths= takes its empty nodes from, made by the manager at start-up.
                vxtest::make_dirs("/run/vexmora");
                ASSERT_EQ(make_inaccessible_nodes("/run/vexmora", UID_INVALID, GID_INVALID), 0);
                vxtest::TempDir dir{"vx-exec-library"};
                std::string err = dir / "stderr";
                for (const Row &row : rows) {
                        std::string path = mapped(row.library);
                        ASSERT_FALSE(path.empty()) << row.library;
                        if (row.hidden)
                                vxtest::bind_mount_plain("/dev/null", path);
                        SpawnFixture fx;
                        ASSERT_NE(fx.u, nullptr);
                        exec_command_done(&fx.u->command);
                        ASSERT_EQ(exec_command_set(&fx.u->command, "/bin/true", nullptr), 0);
                        // The executor's own messages go where the unit's standard error goes. A
                        // file is used so that they can be read after the process has ended.
                        fx.u->exec.std_error = EXEC_OUTPUT_FILE;
                        fx.u->exec.stdio_file[STDERR_FILENO] = strdup(err.c_str());
                        row.set(&fx.u->exec, path);
                        int status = run_to_end(fx);
                        std::string log = vxtest::read_file(err);
                        // The executor's messages are added to the failure text, since an exit
                        // status of 1 does not say what went wrong.
                        EXPECT_EQ(status, row.status) << row.library << " hidden " << row.hidden << ": " << log;
                        if (row.status != 0) {
                                EXPECT_LOGGED(log, std::string{"Failed to load "} + row.library +
                                                           ", which a setting of this unit needs");
                        }
                        // The library has to be visible again before the next row, as the rows
                        // share the sandbox and the last one needs the file that an earlier one
                        // covered. A lazy unmount also works while something still has the file
                        // open.
                        if (row.hidden) {
                                ASSERT_EQ(umount2(path.c_str(), MNT_DETACH), 0) << path;
                        }
                }
        });
}

} // namespace

namespace {

// Without the manager's LSM program there is no map to fill: the command runs, and the executor says that
// the setting is not enforced.
TEST(ExecSpawnTest, UnenforceableFileSystemRestrictionIsReported) {
        vxtest::run_in_cgroup_sandbox([&] {
                SpawnFixture fx;
                ASSERT_NE(fx.u, nullptr);
                exec_command_done(&fx.u->command);
                ASSERT_EQ(exec_command_set(&fx.u->command, "/bin/true", nullptr), 0);
                // One entry is enough to switch the setting on. The result is checked for not
                // being negative, as a set may report a new entry with a positive number.
                ASSERT_GE(set_put_strdup(&fx.u->exec.restrict_filesystems, "proc"), 0);
                // The executor's own messages go where the unit's standard error does.
                vxtest::TempDir dir{"vx-exec-restrict-fs"};
                std::string err = dir / "stderr";
                fx.u->exec.std_error = EXEC_OUTPUT_FILE;
                fx.u->exec.stdio_file[STDERR_FILENO] = strdup(err.c_str());
                // The command still ends with 0: a restriction that cannot be put in place is
                // reported and does not stop the start.
                EXPECT_EQ(run_to_end(fx), 0);
                std::string log = vxtest::read_file(err);
                EXPECT_LOGGED(log, "a.service: RestrictFileSystems= cannot be enforced");
        });
}

// The command finds its credentials where CREDENTIALS_DIRECTORY says, also from a mount namespace of its
// own, and they are in the manager's view as well; with nothing to pass the variable is not set.
TEST(ExecSpawnTest, CredentialsDirectoryInTheEnvironment) {
        vxtest::run_in_cgroup_sandbox([&] {
                // As on a booted system, where the credential mount reaches the manager's namespace.
                ASSERT_EQ(mount(nullptr, "/run", nullptr, MS_SHARED, nullptr), 0);
                // What a booted manager made, for hiding /run/credentials from a unit without credentials.
                ASSERT_EQ(mkdir("/run/vexmora", 0755), 0);
                ASSERT_EQ(make_inaccessible_nodes("/run/vexmora", UID_INVALID, GID_INVALID), 0);
                const char *sees = "test \"$CREDENTIALS_DIRECTORY\" = /run/credentials/a.service && "
                                   "test \"$(cat \"$CREDENTIALS_DIRECTORY/foo\")\" = bar";
                // Kept in a variable of its own because the table stores only a pointer to its
                // characters; a temporary string would be gone before the loop runs.
                std::string sees_own_only = std::string(sees) + " && test \"$(ls -A /run/credentials)\" = a.service";
                // In the scripts "$$" stands for one dollar sign, so the shell receives
                // ${CREDENTIALS_DIRECTORY+x}. This expands to x when the variable is set at all,
                // even to an empty value, so an empty result means that it is not set.
                struct Row {
                        const char *what;
                        bool creds;
                        bool own_namespace;
                        const char *script;
                } rows[] = {
                        {"credentials", true, false, sees},
                        // Its own credentials alone.
                        {"credentials and ProtectSystem=strict", true, true, sees_own_only.c_str()},
                        {"none to pass", false, false, "test -z \"$${CREDENTIALS_DIRECTORY+x}\""},
                        // Others' credentials stay out of view.
                        {"none to pass and ProtectSystem=strict", false, true,
                         "test -z \"$${CREDENTIALS_DIRECTORY+x}\" && test -z \"$(ls -A /run/credentials)\""},
                };
                ASSERT_EQ(mkdir("/run/credentials", 0755), 0);
                ASSERT_EQ(mkdir("/run/credentials/other.service", 0700), 0);
                // Belongs to another unit. With a namespace of its own the command must not see
                // this directory, neither next to its own credentials nor when it has none.
                vxtest::write_file("/run/credentials/other.service/secret", "x");
                char run[] = "/run";
                for (const Row &row : rows) {
                        SpawnFixture fx;
                        ASSERT_NE(fx.u, nullptr);
                        exec_command_done(&fx.u->command);
                        ASSERT_EQ(exec_command_set(&fx.u->command, "/bin/sh", "-c", row.script, nullptr), 0);
                        if (row.creds) {
                                ASSERT_EQ(exec_context_put_set_credential(&fx.u->exec, "foo", strdup("bar"), 3, false),
                                          0);
                        }
                        if (row.own_namespace)
                                fx.u->exec.protect_system = PROTECT_SYSTEM_STRICT;
                        // Fresh: each row makes the directory anew rather than finding the last one's.
                        ExecParameters p = fx.params(EXEC_APPLY_PERMISSIONS | EXEC_CREDENTIALS_FRESH);
                        p.prefix[EXEC_DIRECTORY_RUNTIME] = run;
                        EXPECT_EQ(run_to_end(fx, &p), 0) << row.what;
                        if (row.creds) {
                                // Read by the test itself, outside the command's namespace and
                                // after the command has ended. This works because /run was made
                                // shared at the beginning, and because the credentials stay until
                                // they are destroyed below.
                                EXPECT_EQ(vxtest::read_file("/run/credentials/a.service/foo"), "bar") << row.what;
                        }
                        (void) exec_context_destroy_credentials(&fx.u->exec, run, "a.service");
                }
        });
}

// A new allocation of a dynamic user takes the UID that owns one of its directories from an earlier run;
// the first of them in the order the unit lists its directory kinds wins.
TEST(ExecSpawnTest, DynamicUserTakesTheOwnerOfItsDirectories) {
        vxtest::run_in_cgroup_sandbox([&] {
                // Picking takes the user database's lock.
                vxtest::FakeFile pwd_lock{"/etc/.pwd.lock", ""};
                // In the first row both directories have a usable owner and the state directory
                // comes first, so 61500 wins. In the second the state directory belongs to root,
                // which does not count, and the logs directory's 61600 is taken.
                struct Row {
                        uid_t state_owner, logs_owner;
                        uid_t expected;
                } rows[] = {
                        {61500, 61600, 61500}, {0, 61600, 61600}, // a root-owned one is passed over
                };
                for (const Row &row : rows) {
                        SCOPED_TRACE(row.expected);
                        // Parents are listed before their children, as mkdir() makes one level at
                        // a time. The second row finds the directories of the first one, so an
                        // existing one is accepted; only the owners are set anew.
                        for (const char *d : {"/tmp/state", "/tmp/state/private", "/tmp/state/private/foo", "/tmp/logs",
                                              "/tmp/logs/private", "/tmp/logs/private/bar"})
                                ASSERT_TRUE(mkdir(d, 0755) == 0 || errno == EEXIST) << d;
                        ASSERT_EQ(chown("/tmp/state/private/foo", row.state_owner, row.state_owner), 0);
                        ASSERT_EQ(chown("/tmp/logs/private/bar", row.logs_owner, row.logs_owner), 0);

                        SpawnFixture fx;
                        ASSERT_NE(fx.u, nullptr);
                        // Run as the command, this checks the user and the group together: the
                        // group ID has to be the same number as the user ID.
                        std::string script = "test \"$(id -u):$(id -g)\" = " + std::to_string(row.expected) + ":" +
                                             std::to_string(row.expected);
                        exec_command_done(&fx.u->command);
                        ASSERT_EQ(exec_command_set(&fx.u->command, "/bin/sh", "-c", script.c_str(), nullptr), 0);
                        ExecContext &c = fx.u->exec;
                        c.dynamic_user = true;
                        c.user = strdup("dyn");
                        ASSERT_GE(exec_directory_add(&c.directories[EXEC_DIRECTORY_STATE], "foo", nullptr,
                                                     static_cast<ExecDirectoryFlags>(0)),
                                  0);
                        ASSERT_GE(exec_directory_add(&c.directories[EXEC_DIRECTORY_LOGS], "bar", nullptr,
                                                     static_cast<ExecDirectoryFlags>(0)),
                                  0);
                        DynamicCreds *dc = nullptr;
                        // Only prepares the dynamic user. No UID is chosen yet; that happens
                        // during the start, when the unit's directories can be looked at.
                        ASSERT_EQ(dynamic_creds_make(fx.m, "dyn", "dyn", &dc), 0);
                        ExecRuntime runtime = {.dynamic_creds = dc, .ephemeral_storage_socket = {-EBADF, -EBADF}};

                        char state[] = "/tmp/state", logs[] = "/tmp/logs";
                        ExecParameters p = fx.params();
                        // The directories are looked up below these prefixes, in the subdirectory
                        // private: with the state prefix, "foo" is /tmp/state/private/foo, the
                        // path whose owner was set above.
                        p.prefix[EXEC_DIRECTORY_STATE] = state;
                        p.prefix[EXEC_DIRECTORY_LOGS] = logs;
                        EXPECT_EQ(run_to_end(fx, &p, &runtime), 0);
                        uid_t current;
                        // Asks for the UID from the manager's side as well. The choice made during
                        // the start must have come back to it, so that both have the same idea of
                        // who the user is.
                        ASSERT_EQ(dynamic_user_current(dc->user, &current), 0);
                        EXPECT_EQ(current, row.expected);
                        // Gives the user up before the next row, which needs a new allocation, and
                        // before the fixture frees the manager that the credentials were made
                        // with.
                        dynamic_creds_destroy(dc);
                }
        });
}

} // namespace

// Standard input, output and error of real services started by a real manager through the executor:
// each kind of StandardInput=, StandardOutput= and StandardError= where its name says, the log stream
// with its header and its fall-back to the kernel log, and the sockets of socket units.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cgroup-sandbox.h"
#include "fd-util.h"
#include "files.h"
#include "sandbox.h"
#include "service-machine.h"
#include "service.h"
#include "socket-util.h"
#include "socket.h"
#include "vexmora/vx-event.h"

namespace {

using vxtest::read_file;
using vxtest::write_file;

struct Machine : vxtest::ServiceMachine {
        Machine() : ServiceMachine(VX_EXECUTOR_PATH) {}

        // Loads name with the [Service] lines, starts it and runs until it rests in dead or failed.
        Service *run(const char *name, const std::string &lines) {
                Service *s = load(name, lines);
                if (!s)
                        return nullptr;
                EXPECT_EQ(job(s, JOB_START), 0);
                run_until([&] { return !s->meta.job && IN_SET(s->state, SERVICE_DEAD, SERVICE_FAILED); });
                EXPECT_TRUE(IN_SET(s->state, SERVICE_DEAD, SERVICE_FAILED)) << log;
                return s;
        }
};

// What a oneshot service's streams do: "in" is what it read, then one line on each output.
constexpr char kCopyInput[] = "Type=oneshot\nExecStart=/bin/sh -c 'cat > %s; echo out; echo err >&2'\n";

std::string copy_input_unit(const std::string &copy, const std::string &lines) {
        char buf[256];
        snprintf(buf, sizeof buf, kCopyInput, copy.c_str());
        return buf + lines;
}

TEST(ExecutorStreams, InputAndOutputGoWhereTheirKindSays) {
        struct Case {
                const char *name;
                std::string lines; // {dir} is the scratch directory
                std::string read;  // what the command read
                std::string a;     // then in {dir}/a
                const char *a_before = nullptr;
        };
        const std::vector<Case> cases = {
                {"null", "StandardInput=null\nStandardOutput=null\nStandardError=null\n", "", ""},
                {"data", "StandardInputText=hello\nStandardInputText=world\nStandardOutput=file:{dir}/a\n",
                 "hello\nworld\n", "out\nerr\n"},
                {"file input", "StandardInput=file:{dir}/in\nStandardOutput=file:{dir}/a\nStandardError=file:{dir}/a\n",
                 "from a file\n", "out\nerr\n"},
                // Written from the start, the rest left as it was.
                {"file", "StandardOutput=file:{dir}/a\nStandardError=null\n", "", "out\n567890\n", "1234567890\n"},
                {"append", "StandardOutput=append:{dir}/a\nStandardError=append:{dir}/a\n", "", "old\nout\nerr\n",
                 "old\n"},
                {"truncate", "StandardOutput=truncate:{dir}/a\n", "", "out\nerr\n", "something longer\n"},
                // An inheriting output has nothing writable to inherit from a read-only input.
                {"inherit", "StandardInput=file:{dir}/in\nStandardOutput=inherit\nStandardError=file:{dir}/a\n",
                 "from a file\n", "err\n"},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.name);
                vxtest::run_in_cgroup_sandbox([&] {
                        Machine mc;
                        std::string dir = mc.scratch.path();
                        write_file(dir + "/in", "from a file\n");
                        if (c.a_before)
                                write_file(dir + "/a", c.a_before);
                        std::string lines = c.lines;
                        for (size_t at; (at = lines.find("{dir}")) != std::string::npos;)
                                lines.replace(at, 5, dir);
                        Service *s = mc.run("a.service", copy_input_unit(dir + "/read", lines));
                        ASSERT_NE(s, nullptr);
                        EXPECT_EQ(s->result, SERVICE_SUCCESS) << mc.log;
                        EXPECT_EQ(read_file(dir + "/read"), c.read);
                        if (!c.a.empty()) {
                                EXPECT_EQ(read_file(dir + "/a"), c.a);
                        }
                        // Nothing of the command's reached the manager's own output.
                        EXPECT_EQ(mc.log.find("out\n"), std::string::npos) << mc.log;
                });
        }
}

// A stream socket at the log's path; what each connection sent, once its writers are gone.
struct LogStreamListener {
        OwnedFd fd;
        explicit LogStreamListener(const std::string &path) {
                std::filesystem::create_directories(std::filesystem::path(path).parent_path());
                fd.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
                union sockaddr_union sa = {};
                sa.un.sun_family = AF_UNIX;
                strncpy(sa.un.sun_path, path.c_str(), sizeof(sa.un.sun_path) - 1);
                EXPECT_EQ(bind(fd.get(), &sa.sa, sizeof(sa.un)), 0) << strerror(errno);
                EXPECT_EQ(listen(fd.get(), 16), 0);
        }
        std::vector<std::string> connections() {
                std::vector<std::string> out;
                for (int c; (c = accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
                        OwnedFd conn(c);
                        std::string got;
                        char buf[4096];
                        for (ssize_t n; (n = read(c, buf, sizeof buf)) > 0;)
                                got.append(buf, static_cast<size_t>(n));
                        out.push_back(got);
                }
                return out;
        }
};

TEST(ExecutorStreams, LogOutputIsAStreamWithTheUnitsHeader) {
        struct Case {
                const char *lines;
                std::string header; // identifier, unit, level, level prefix, then syslog, kmsg, console
        };
        const Case cases[] = {
                {"StandardOutput=journal\n", "sh\na.service\n6\n1\n0\n0\n0\n"},
                {"StandardOutput=kmsg\nSyslogIdentifier=ident\nSyslogLevel=err\n", "ident\na.service\n3\n1\n0\n1\n0\n"},
                {"StandardOutput=journal+console\nSyslogLevelPrefix=no\nSyslogFacility=local0\n",
                 "sh\na.service\n6\n0\n0\n0\n1\n"},
                {"StandardOutput=kmsg+console\nStandardError=kmsg+console\nSyslogLevel=debug\n",
                 "sh\na.service\n7\n1\n0\n1\n1\n"},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.lines);
                vxtest::run_in_cgroup_sandbox([&] {
                        LogStreamListener listener("/run/vexmora/journal/stdout");
                        Machine mc;
                        Service *s = mc.run("a.service", copy_input_unit("/dev/null", c.lines));
                        ASSERT_NE(s, nullptr);
                        EXPECT_EQ(s->result, SERVICE_SUCCESS) << mc.log;
                        // One stream for both outputs, so that their lines keep their order.
                        EXPECT_EQ(listener.connections(), std::vector<std::string>{c.header + "out\nerr\n"});
                });
        }
}

TEST(ExecutorStreams, LogOutputWithNobodyListeningGoesToTheKernelLog) {
        vxtest::run_in_cgroup_sandbox([&] {
                Machine mc;
                // The kernel log of this namespace is a pipe the test reads.
                std::string fifo = mc.scratch / "kmsg";
                ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
                OwnedFd reader(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
                OwnedFd writer(open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
                ASSERT_TRUE(reader && writer);
                vxtest::bind_mount_plain(fifo, "/dev/kmsg");
                // A socket file with nobody behind it is no receiver either.
                std::filesystem::create_directories("/run/vexmora/journal");
                { LogStreamListener gone("/run/vexmora/journal/stdout"); }

                Service *s = mc.run("a.service", copy_input_unit("/dev/null", "StandardOutput=journal\n"));
                ASSERT_NE(s, nullptr);
                EXPECT_EQ(s->result, SERVICE_SUCCESS) << mc.log;
                char buf[256];
                ssize_t n = read(reader.get(), buf, sizeof buf);
                ASSERT_GT(n, 0);
                EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "out\nerr\n");
                EXPECT_EQ(mc.log.find("out\n"), std::string::npos) << mc.log;
        });
}

// Output to a socket unit's connection, and an inetd-style service answering on it.
struct SocketMachine : Machine {
        // As the manager's own loop does, what a dead service holds (its connection) is let go.
        void run_until(const std::function<bool()> &done) {
                Machine::run_until([&] {
                        manager_dispatch_release_resources_queue(m);
                        return done();
                });
        }

        Socket *listening(const std::string &socket_lines, const std::string &service_lines) {
                write_file(dir + "/x@.service", "[Unit]\nDefaultDependencies=no\n[Service]\n" + service_lines);
                Socket *s = load_socket("x.socket", "[Unit]\nDefaultDependencies=no\n[Socket]\n" + socket_lines);
                if (!s)
                        return nullptr;
                EXPECT_GE(job(&s->meta, JOB_START), 0);
                run_until([&] { return s->state == SOCKET_LISTENING; });
                EXPECT_EQ(s->state, SOCKET_LISTENING) << log;
                return s;
        }

        // The answer to line on a new connection to path, the loop running until the service hangs up.
        std::string ask(const std::string &path, const std::string &line) {
                OwnedFd c(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
                union sockaddr_union sa = {};
                sa.un.sun_family = AF_UNIX;
                strncpy(sa.un.sun_path, path.c_str(), sizeof(sa.un.sun_path) - 1);
                EXPECT_EQ(connect(c.get(), &sa.sa, sizeof(sa.un)), 0) << strerror(errno);
                EXPECT_EQ(write(c.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
                // The client wakes the loop up too.
                vx_event_source *source = nullptr;
                EXPECT_GE(vx_event_add_io(
                                  m->event_loop, &source, c.get(), EPOLLIN,
                                  [](vx_event_source *, int, uint32_t, void *) { return 0; }, nullptr),
                          0);
                std::string got;
                run_until([&] {
                        char buf[256];
                        ssize_t n = read(c.get(), buf, sizeof buf);
                        if (n > 0)
                                got.append(buf, static_cast<size_t>(n));
                        return n == 0;
                });
                vx_event_source_disable_unref(source);
                return got;
        }
};

TEST(ExecutorStreams, SocketAndNamedDescriptorsOfAConnection) {
        struct Case {
                const char *socket, *service;
                const char *script; // run by the service
                const char *answer;
        };
        const Case cases[] = {
                // The connection is standard input; the outputs inherit it.
                {"", "StandardInput=socket\n", "read l; echo \"got $l\"; echo err >&2\n", "got ping\nerr\n"},
                {"", "StandardOutput=socket\nStandardError=null\n", "echo $LISTEN_FDS\n", "1\n"},
                {"FileDescriptorName=conn\n", "StandardInput=fd:conn\nStandardOutput=fd:conn\n",
                 "read l; echo \"got $l\"\n", "got ping\n"},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.service);
                vxtest::run_in_cgroup_sandbox([&] {
                        SocketMachine mc;
                        std::string path = mc.scratch / "x.sock", script = mc.scratch / "answer.sh";
                        write_file(script, c.script);
                        Socket *s = mc.listening("Accept=yes\nListenStream=" + path + "\n" + c.socket,
                                                 std::string(c.service) + "ExecStart=/bin/sh " + script + "\n");
                        ASSERT_NE(s, nullptr);
                        EXPECT_EQ(mc.ask(path, "ping\n"), c.answer) << mc.log;
                });
        }
}

// A stream that names what the unit was not given fails the start with its stream's exit status.
TEST(ExecutorStreams, StreamsThatNameNothingFailTheStart) {
        struct Case {
                const char *lines;
                int status;
                const char *logged;
        };
        const Case cases[] = {
                {"StandardInput=socket\n", 208,
                 "StandardInput=socket needs exactly one socket passed in, the unit has 0."},
                {"StandardOutput=fd:nothing\n", 209,
                 "StandardOutput=fd:nothing names no descriptor passed to the unit."},
                {"StandardError=file:/nonexistent/dir/f\n", 222, "Failed to set up standard error: No such file"},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.lines);
                vxtest::run_in_cgroup_sandbox([&] {
                        Machine mc;
                        Service *s = mc.run("a.service", std::string("Type=oneshot\nExecStart=/bin/true\n") + c.lines);
                        ASSERT_NE(s, nullptr);
                        EXPECT_EQ(s->result, SERVICE_FAILURE_EXIT_CODE);
                        EXPECT_EQ(s->main_exec_status.status, c.status) << mc.log;
                        EXPECT_LOGGED(mc.log, c.logged);
                });
        }
}

} // namespace

/*
 * Runs a Python client as a child process and gathers what it prints while the caller's event loop
 * goes on serving it. The read end of the client's output pipe is a source on that same loop, so
 * answering the client and collecting its output take turns. End of file on the pipe ends the
 * wait; then the child is reaped and the text is split into lines. The overload for a server takes
 * loop and address from the server.
 */
#include "varlink-client.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "event-run.h"
#include "varlink-internal.h"

namespace vxtest {

namespace {

struct Output {
        std::string text;
        bool eof = false;
};

// Reads at most 4096 bytes a call; the rest keeps the pipe readable and brings another call. An
// error other than EAGAIN counts as the end, so that the wait stops.
int collect(vx_event_source *, int fd, uint32_t, void *userdata) {
        auto out = static_cast<Output *>(userdata);
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n > 0)
                out->text.append(buf, n);
        else if (n == 0 || errno != EAGAIN)
                out->eof = true;
        return 0;
}

} // namespace

std::vector<std::string> run_varlink_client(vx_event *e, const std::string &address,
                                            const std::vector<std::string> &calls,
                                            const VarlinkClientOptions &options) {
        // The system's interpreter itself: wrappers in $PATH may be shell scripts, and a shell started with
        // real and effective uid apart gives up the effective one.
        std::vector<std::string> args = {"/usr/bin/python3", VX_TEST_SOURCE_DIR "/test/support/varlink-client.py"};
        if (options.uid) {
                args.push_back("--uid");
                args.push_back(std::to_string(*options.uid));
        }
        if (options.pipeline)
                args.push_back("--pipeline");
        args.push_back(address);
        args.insert(args.end(), calls.begin(), calls.end());
        // The pointers lead into the strings of args, which must not change from here to the exec.
        std::vector<char *> argv;
        for (auto &a : args)
                argv.push_back(a.data());
        argv.push_back(nullptr);

        int p[2];
        EXPECT_EQ(pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
        pid_t pid = fork();
        EXPECT_GE(pid, 0);
        if (pid == 0) {
                dup2(p[1], STDOUT_FILENO);
                execvp(argv[0], argv.data());
                _exit(127);
        }
        // While the parent held a write end, the pipe would show no end of file after the client's
        // exit.
        close(p[1]);

        Output out;
        vx_event_source *source = nullptr;
        EXPECT_EQ(vx_event_add_io(e, &source, p[0], EPOLLIN, collect, &out), 0);
        run_event_until(
                e, [&] { return out.eof; }, 60 * USEC_PER_SEC);
        // The source refers to out and p[0], so it goes before either does.
        vx_event_source_disable_unref(source);
        close(p[0]);

        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        // A failed exec shows up here as exit status 127.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "client status " << status;

        std::vector<std::string> lines;
        std::istringstream in(out.text);
        for (std::string l; std::getline(in, l);)
                lines.push_back(l);
        return lines;
}

std::vector<std::string> run_varlink_client(vx_varlink_server *s, const std::vector<std::string> &calls,
                                            const VarlinkClientOptions &options) {
        EXPECT_TRUE(s->sockets && s->sockets->address);
        vx_event *e = vx_varlink_server_get_event(s);
        std::vector<std::string> lines = run_varlink_client(e, s->sockets->address, calls, options);
        // The client's exit doesn't mean that the server has handled the hangup yet; that takes
        // more rounds of the loop.
        run_event_until(e, [&] { return vx_varlink_server_current_connections(s) == 0; });
        return lines;
}

} // namespace vxtest

// The polkit text agent, started on the tool's terminal.
#include "polkit-agent.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "exec-util.h"
#include "fd-util.h"
#include "io-util.h"
#include "log.h"
#include "stdio-util.h"
#include "time-format.h"
#include "time-util.h"

#define POLKIT_AGENT_BINARY_PATH "/usr/bin/pkttyagent"

// An agent that never says it is ready must not hang the tool: it would only miss the first prompt.
#define POLKIT_AGENT_READY_TIMEOUT_USEC (10 * USEC_PER_SEC)

namespace {

pid_t agent_pid = 0;

} // namespace

int polkit_agent_open(void) {
        if (agent_pid > 0 || geteuid() == 0)
                return 0;

        char span[FORMAT_TIMESPAN_MAX];
        int r = terminal_agent_may_start();
        if (r <= 0)
                return r;

        // The agent closes the write end once it registered, which the read end sees as a hang-up.
        int pipe_fd[2];
        if (pipe2(pipe_fd, 0) < 0)
                return -errno;
        OwnedFd read_end{pipe_fd[0]}, write_end{pipe_fd[1]};

        char notify_fd[DECIMAL_STR_MAX(int)];
        xsprintf(notify_fd, "%i", write_end.get());
        int keep[] = {write_end.get()};
        r = fork_agent("(polkit-agent)", keep, ELEMENTSOF(keep), &agent_pid, POLKIT_AGENT_BINARY_PATH,
                       POLKIT_AGENT_BINARY_PATH, "--notify-fd", notify_fd, "--fallback");
        write_end.reset();
        if (r < 0)
                return log_error_errno(r, "Failed to fork polkit agent: %m");

        usec_t deadline = usec_add(now(CLOCK_MONOTONIC), POLKIT_AGENT_READY_TIMEOUT_USEC);
        do
                r = fd_wait_for_event(read_end.get(), POLLIN, usec_sub_unsigned(deadline, now(CLOCK_MONOTONIC)));
        while (r == -EINTR);
        if (r == 0)
                log_warning("The polkit agent did not get ready within %s, going on without waiting for it.",
                            format_timespan(span, sizeof(span), POLKIT_AGENT_READY_TIMEOUT_USEC, USEC_PER_SEC));
        else if (r < 0)
                log_debug_errno(r, "Failed to wait for the polkit agent to get ready, going on: %m");
        return 0;
}

int polkit_agent_open_if_enabled(BusTransport transport, bool ask_password) {
        if (transport != BUS_TRANSPORT_LOCAL || !ask_password)
                return 0;
        return polkit_agent_open();
}

int polkit_agent_close(void) {
        return terminal_agent_stop(&agent_pid);
}

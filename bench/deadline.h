// A benchmark's deadline: a run still going after it ends with a message and a failure, so that a hang
// fails the run instead of stalling it.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace bench {

// Arms the deadline of the calling process, seconds from now (a wide margin over a run's length on a busy
// machine). Children the process forks do not inherit it.
inline void set_deadline(unsigned seconds) {
        struct sigaction sa = {};
        sa.sa_handler = [](int) {
                static const char message[] = "The benchmark missed its deadline\n";
                (void) !write(STDERR_FILENO, message, strlen(message));
                _exit(EXIT_FAILURE);
        };
        if (sigaction(SIGALRM, &sa, nullptr) < 0)
                abort();
        alarm(seconds);
}

} // namespace bench

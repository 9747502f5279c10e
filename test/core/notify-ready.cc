// A unit process for the supervision tests and the start benchmark: sends its first argument to the
// manager's notification socket (READY=1 when none is given), then exits with the second (0 when none).
// "--stay" sends READY=1 and stays up without a keep-alive; "--watchdog" also sends WATCHDOG=1 four times
// in each interval the manager asks for in its environment. Under another supervisor ($VX_REPORT_FIFO set)
// it writes one byte to that FIFO instead and stays up, as a service would, so that nothing restarts it.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "vexmora/vx-daemon.h"

namespace {

[[noreturn]] void stay(bool keep_alive) {
        uint64_t usec = 0;
        if (keep_alive && vx_watchdog_enabled(0, &usec) <= 0)
                exit(98);
        for (;;) {
                if (!keep_alive)
                        pause();
                else if (vx_notify(0, "WATCHDOG=1") <= 0)
                        exit(99);
                else
                        usleep(static_cast<useconds_t>(usec / 4));
        }
}

} // namespace

int main(int argc, char **argv) {
        if (const char *fifo = getenv("VX_REPORT_FIFO")) {
                int fd = open(fifo, O_WRONLY | O_CLOEXEC);
                if (fd < 0 || write(fd, "x", 1) != 1)
                        return 99;
                close(fd);
                for (;;)
                        pause();
        }
        bool stays = argc > 1 && strcmp(argv[1], "--stay") == 0;
        bool pings = argc > 1 && strcmp(argv[1], "--watchdog") == 0;
        if (vx_notify(0, argc > 1 && !stays && !pings ? argv[1] : "READY=1") <= 0)
                return 99;
        if (stays || pings)
                stay(pings);
        return argc > 2 ? atoi(argv[2]) : 0;
}

// A unit process for the supervision tests and the start benchmark: sends its first argument to the
// manager's notification socket (READY=1 when none is given), then exits with the second (0 when none).
// Under another supervisor ($VX_REPORT_FIFO set) it writes one byte to that FIFO instead and stays up,
// as a service would, so that nothing restarts it.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "vexmora/vx-daemon.h"

int main(int argc, char **argv) {
        if (const char *fifo = getenv("VX_REPORT_FIFO")) {
                int fd = open(fifo, O_WRONLY | O_CLOEXEC);
                if (fd < 0 || write(fd, "x", 1) != 1)
                        return 99;
                close(fd);
                for (;;)
                        pause();
        }
        if (vx_notify(0, argc > 1 ? argv[1] : "READY=1") <= 0)
                return 99;
        return argc > 2 ? atoi(argv[2]) : 0;
}

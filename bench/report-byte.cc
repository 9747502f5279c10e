// The trivial service of the start benchmarks: writes one byte to the FIFO $VX_REPORT_FIFO names once
// it runs, then stays up, as a service would, so that nothing restarts it. It links nothing but the C
// library, so that what is timed is the supervisor and not the dynamic loader.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

int main() {
        const char *fifo = getenv("VX_REPORT_FIFO");
        if (!fifo)
                return 2;
        int fd = open(fifo, O_WRONLY | O_CLOEXEC);
        if (fd < 0 || write(fd, "x", 1) != 1)
                return 99;
        close(fd);
        for (;;)
                pause();
}

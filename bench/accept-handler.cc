// The per-connection handler of the accept benchmark: writes one byte to the connection and exits. A
// socket unit hands the connection over as descriptor 3 (LISTEN_FDS), s6-ipcserver as standard output.
#include <stdlib.h>
#include <unistd.h>

int main() {
        int fd = getenv("LISTEN_FDS") ? 3 : 1;
        return write(fd, "x", 1) == 1 ? 0 : 1;
}

// A unit process for the supervision tests and the start benchmark: sends its first argument to the
// manager's notification socket (READY=1 when none is given), then exits with the second (0 when none).
#include <stdlib.h>

#include "vexmora/vx-daemon.h"

int main(int argc, char **argv) {
        if (vx_notify(0, argc > 1 ? argv[1] : "READY=1") <= 0)
                return 99;
        return argc > 2 ? atoi(argv[2]) : 0;
}

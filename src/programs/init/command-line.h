// The program's own arguments and its share of the kernel command line.
#pragma once

#include "manager.h"

namespace init {

struct Arguments {
        RuntimeScope scope = RUNTIME_SCOPE_SYSTEM;
        int deserialize_fd = -EBADF; // the previous instance's state, open and at its start
        bool switched_root = false;
};

// Reads --system, --user, --deserialize=FD and --switched-root. As PID 1 the kernel hands over the
// words of its command line it did not know: they are passed over, as are unknown options. Returns 0,
// -EINVAL (logged) for a serialization descriptor that is no number above 2, or -EBADF for one that is
// not open.
int parse_argv(int argc, char *argv[], Arguments *ret);

// The kernel command line's words for the manager itself: "vexmora.show_status" (a bare word is yes;
// inside the initrd "rd.vexmora.show_status" too, the later word winning). A bad value is logged and
// the setting left as it was. Returns 0, or the error of reading the command line (logged).
int parse_kernel_command_line(ShowStatus *show_status);

} // namespace init

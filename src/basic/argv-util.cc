// The process's name and arguments, and how it was invoked.
#include "argv-util.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

#include "log.h"
#include "parse-util.h"
#include "process-util.h"
#include "string-util.h"

bool invoked_by_vexmora(void) {
        const char *e = getenv("VEXMORA_EXEC_PID");
        if (!e)
                return false;

        if (streq(e, "*"))
                return true;

        pid_t p;
        int r = parse_pid(e, &p);
        if (r < 0) {
                log_debug_errno(r, "Failed to parse \"VEXMORA_EXEC_PID=%s\", ignoring: %m", e);
                return false;
        }

        return p == getpid_cached();
}

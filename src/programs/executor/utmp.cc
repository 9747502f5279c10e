// The login record of UtmpIdentifier=: the init, login or user entry of the unit's process.
#include "utmp.h"

#include <unistd.h>
#include <utmpx.h>

#include "alloc-util.h"
#include "log.h"
#include "path-util.h"
#include "utmp-wtmp.h"

namespace executor {

void write_utmp_record(const Invocation &inv, const Identity &id) {
        const ExecContext &c = inv.context;
        if (!c.utmp_id)
                return;

        // The terminal the unit's process is on, named as utmp names lines: below /dev.
        const char *line = exec_context_may_touch_tty(&c) ? exec_context_tty_path(&c) : nullptr;
        if (line)
                if (const char *below = path_startswith(line, "/dev/"))
                        line = below;

        int type = c.utmp_mode == EXEC_UTMP_LOGIN  ? LOGIN_PROCESS
                   : c.utmp_mode == EXEC_UTMP_USER ? USER_PROCESS
                                                   : INIT_PROCESS;
        OwnedStr user;
        if (type == USER_PROCESS) {
                user.reset(identity_user_name(inv, id));
                if (!user)
                        return (void) log_oom();
        }
        if (int r = utmp_put_init_process(c.utmp_id, getpid(), getsid(0), line, type, user.get()); r < 0)
                log_warning_errno(r, "Failed to write utmp record for %s, ignoring: %m", c.utmp_id);
}

} // namespace executor

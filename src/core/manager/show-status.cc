// The show-status setting's names and its override; the console writer joins with status output.
#include <errno.h>
#include <unistd.h>

#include "fs-util.h"
#include "user-util.h"
#include "log.h"
#include "manager.h"
#include "parse-util.h"
#include "string-table.h"
#include "string-util.h"

namespace {

// Indexed by ShowStatus and searched for the reverse mapping, so the order must follow the enum's
// values.
constexpr const char *show_status_table[_SHOW_STATUS_MAX] = {
        "no", "error", "auto", "temporary", "yes",
};

constexpr const char *show_status_marker = "/run/vexmora/show-status";

} // namespace

const char *show_status_to_string(ShowStatus s) {
        return string_table_name(show_status_table, s);
}

ShowStatus show_status_from_string(const char *s) {
        if (!s)
                return _SHOW_STATUS_INVALID;
        // Booleans are tried before the table, so a spelling such as "true" gives SHOW_STATUS_YES
        // as well; names such as "auto" fall through to the lookup.
        if (int b = parse_boolean(s); b >= 0)
                return b ? SHOW_STATUS_YES : SHOW_STATUS_NO;
        return static_cast<ShowStatus>(string_table_lookup(show_status_table, _SHOW_STATUS_MAX, s));
}

// A negative mode lifts the override and m->show_status counts again: if that is SHOW_STATUS_AUTO,
// the marker is removed. Repeating the current override does nothing.
void manager_override_show_status(Manager *m, ShowStatus mode, const char *reason) {
        assert(m);
        if (!MANAGER_IS_SYSTEM(m) || m->show_status_overridden == mode)
                return;
        m->show_status_overridden = mode;
        ShowStatus effective = mode >= 0 ? mode : m->show_status;
        log_debug("%s (%s) showing of status (%s).", mode >= 0 ? "Overriding" : "Restoring",
                  show_status_to_string(effective) ?: "n/a", reason);
        // A test run keeps its hands off the machine's /run.
        if (MANAGER_IS_TEST_RUN(m))
                return;
        // The marker is best effort: a failure, such as unlinking one that does not exist, changes
        // nothing here.
        if (IN_SET(effective, SHOW_STATUS_TEMPORARY, SHOW_STATUS_YES))
                (void) touch_file(show_status_marker, false, USEC_INFINITY, UID_INVALID, GID_INVALID, 0644);
        else
                (void) unlink(show_status_marker);
}

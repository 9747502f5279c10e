// The parsers of the [Swap] section that the generic value parsers do not cover: the priority.
#include <errno.h>

#include "load-fragment.h"
#include "log.h"
#include "parse-util.h"
#include "string-util.h"
#include "swap.h"

// Stores a swap priority together with a flag that it was given, because -1 is both the unset
// value and one that a unit may ask for. The text is converted and range-checked in a local
// variable first, so a rejected value leaves both fields as they were.
DECLARE_CONFIG_PARSER(config_parse_swap_priority) {
        (void) section, (void) section_line, (void) lvalue, (void) ltype, (void) userdata;
        assert(filename && rvalue && data);
        SwapSpec *p = static_cast<SwapSpec *>(data);
        if (isempty(rvalue)) {
                p->priority = -1;
                p->priority_set = false;
                return 1;
        }
        int priority;
        if (int r = safe_atoi(rvalue, &priority); r < 0) {
                log_syntax(unit, LOG_WARNING, filename, line, r, "Invalid swap priority '%s', ignoring.", rvalue);
                return 0;
        }
        // "-1" passes and is stored with priority_set true, whereas an empty value gives -1 with
        // the flag false.
        if (priority < -1) {
                log_syntax(unit, LOG_WARNING, filename, line, 0,
                           "Sorry, swap priorities smaller than -1 may only be assigned by the kernel itself, "
                           "ignoring: %s",
                           rvalue);
                return 0;
        }
        // The kernel's swap flags keep the priority in 15 bits: 32767 fits, 32768 does not.
        if (priority > 32767) {
                log_syntax(unit, LOG_WARNING, filename, line, 0, "Swap priority out of range, ignoring: %s", rvalue);
                return 0;
        }
        p->priority = priority;
        p->priority_set = true;
        return 1;
}

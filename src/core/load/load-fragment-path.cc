// The parsers of the [Path] section that the generic value parsers do not cover: the watched paths and
// the unit to trigger (Unit=, shared with [Timer]).
#include <errno.h>
#include <limits.h>
#include <stdlib.h>

#include "alloc-util.h"
#include "in-addr-prefix-util.h"
#include "list.h"
#include "load-fragment.h"
#include "log.h"
#include "path-util.h"
#include "path.h"
#include "string-util.h"
#include "unit-dependency.h"
#include "unit-name.h"
#include "unit-printf.h"
#include "unit.h"

DECLARE_CONFIG_PARSER(config_parse_path_spec) {
        (void) section, (void) section_line, (void) ltype, (void) data;
        assert(filename && lvalue && rvalue && userdata);
        Path *p = PATH(static_cast<Unit *>(userdata));

        if (isempty(rvalue)) {
                path_free_specs(p);
                return 0;
        }

        PathType type = path_type_from_string(lvalue);
        if (type < 0) {
                log_syntax(unit, LOG_WARNING, filename, line, type, "Failed to parse path type, ignoring: %s", lvalue);
                return 0;
        }

        OwnedStr k;
        int r = expand_or_warn(&p->meta, unit, filename, line, rvalue, AS_PATH, false, k.put());
        if (r <= 0)
                return r;
        if (path_simplify_and_warn(k.get(), PATH_CHECK_ABSOLUTE, unit, filename, line, lvalue) < 0)
                return 0;

        auto *s = static_cast<PathSpec *>(calloc(1, sizeof(PathSpec)));
        if (!s)
                return log_oom();
        s->unit = &p->meta;
        s->path = k.release();
        s->type = type;
        s->inotify_fd = -EBADF;
        list_prepend(&p->specs, s);
        return 0;
}

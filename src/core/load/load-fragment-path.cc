// The parsers of the [Path] section that the generic value parsers do not cover: the watched paths and
// the unit to trigger (Unit=, shared with [Timer]).
#include <errno.h>
#include <limits.h>
#include <stdlib.h>

#include "alloc-util.h"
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
        int r = unit_full_printf_full(&p->meta, rvalue, PATH_MAX - 1, k.put());
        if (r == -ENOMEM)
                return log_oom();
        if (r < 0) {
                log_syntax(unit, LOG_WARNING, filename, line, r,
                           "Failed to resolve unit specifiers in %s, ignoring: %m", rvalue);
                return 0;
        }
        path_simplify(k.get());
        if (!path_is_absolute(k.get())) {
                log_syntax(unit, LOG_WARNING, filename, line, 0, "Path is not absolute, ignoring: %s", k.get());
                return 0;
        }

        auto *s = static_cast<PathSpec *>(calloc(1, sizeof(PathSpec)));
        if (!s)
                return log_oom();
        s->unit = &p->meta;
        s->path = k.release();
        s->type = type;
        s->inotify_fd = -EBADF;
        s->next = p->specs;
        if (p->specs)
                p->specs->prev = s;
        p->specs = s;
        return 0;
}

DECLARE_CONFIG_PARSER(config_parse_trigger_unit) {
        (void) section, (void) section_line, (void) lvalue, (void) ltype, (void) data;
        assert(filename && rvalue && userdata);
        auto *u = static_cast<Unit *>(userdata);

        if (unit_has_dependency(u, UNIT_ATOM_TRIGGERS, nullptr)) {
                log_syntax(unit, LOG_WARNING, filename, line, 0, "Multiple units to trigger specified, ignoring: %s",
                           rvalue);
                return 0;
        }

        OwnedStr p;
        int r = unit_name_printf(u, rvalue, p.put());
        if (r == -ENOMEM)
                return log_oom();
        if (r < 0) {
                log_syntax(unit, LOG_WARNING, filename, line, r,
                           "Failed to resolve unit specifiers in %s, ignoring: %m", rvalue);
                return 0;
        }
        if (unit_name_to_type(p.get()) < 0) {
                log_syntax(unit, LOG_WARNING, filename, line, 0, "Unit type not valid, ignoring: %s", rvalue);
                return 0;
        }
        if (unit_has_name(u, p.get())) {
                log_syntax(unit, LOG_WARNING, filename, line, 0, "Units cannot trigger themselves, ignoring: %s",
                           rvalue);
                return 0;
        }

        r = unit_add_two_dependencies_by_name(u, UNIT_BEFORE, UNIT_TRIGGERS, p.get(), /* add_reference= */ true,
                                              UNIT_DEPENDENCY_FILE);
        if (r == -ENOMEM)
                return log_oom();
        if (r < 0)
                log_syntax(unit, LOG_WARNING, filename, line, r, "Failed to add trigger on %s, ignoring: %m", p.get());
        return 0;
}

// The parsers of the [Mount] section that the generic value parsers do not cover: the mount source.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "alloc-util.h"
#include "fstab-util.h"
#include "load-fragment.h"
#include "log.h"
#include "path-util.h"
#include "string-util.h"
#include "unit-printf.h"
#include "unit.h"

namespace {

// The kernel takes no longer source path.
constexpr size_t MOUNT_NODE_MAX = 4096;

} // namespace

DECLARE_CONFIG_PARSER(config_parse_mount_node) {
        (void) section, (void) section_line, (void) lvalue, (void) ltype;
        assert(filename && rvalue && data && userdata);
        char **what = static_cast<char **>(data);
        if (isempty(rvalue)) {
                free(*what);
                *what = nullptr;
                return 1;
        }
        OwnedStr expanded;
        int r = expand_or_warn(static_cast<Unit *>(userdata), unit, filename, line, rvalue, AS_TEXT, true,
                               expanded.put());
        if (r <= 0)
                return r;
        // "LABEL=" and the other tags name the device node the device manager links for them.
        OwnedStr node{fstab_node_to_hevo_node(expanded.get())};
        if (!node)
                return log_oom();
        if (strlen(node.get()) >= MOUNT_NODE_MAX) {
                log_syntax(unit, LOG_WARNING, filename, line, 0, "Resolved mount path '%s' too long, ignoring.",
                           node.get());
                return 0;
        }
        free(*what);
        *what = node.release();
        return 1;
}

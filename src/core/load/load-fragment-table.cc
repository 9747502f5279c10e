// The unit-file directive table: every key of every section a unit file may hold, with its parser,
// the parser's argument and where in the unit object the value goes; and the list of those keys.
#include <stddef.h>
#include <sys/resource.h>

#include "automount.h"
#include "condition.h"
#include "exec-context.h"
#include "image-policy.h"
#include "in-addr-prefix-util.h"
#include "load-fragment.h"
#include "mount.h"
#include "path.h"
#include "scope.h"
#include "service.h"
#include "slice.h"
#include "socket.h"
#include "swap.h"
#include "timer.h"
#include "unit-def.h"
#include "unit.h"

namespace {

#define KEY(section, key, parser, ltype, offset) {section "." #key, parser, ltype, offset},
constexpr ConfigPerfItem load_fragment_items[] = {
#include "load-fragment-keys.inc"
};
#undef KEY

} // namespace

constexpr size_t KEY_MIN = 9, KEY_MAX = 43;

const ConfigPerfItem *load_fragment_gperf_lookup(const char *key, size_t length) {
        if (length < KEY_MIN || length > KEY_MAX)
                return nullptr;
        return config_perf_item_find<load_fragment_items>(key, length);
}

#define KEY(section, key, parser, ltype, offset) section "." #key "\0"
extern "C" const char load_fragment_gperf_nulstr[] =
#include "load-fragment-keys.inc"
        ;
#undef KEY

// Confidential-computing technologies and whether we run under one.
#include "confidential-virt.h"

#include "log.h"
#include "string-table.h"

namespace {

thread_local int cached_confidential_virtualization = _CONFIDENTIAL_VIRTUALIZATION_INVALID;

} // namespace

ConfidentialVirtualization detect_confidential_virtualization(void) {
        // Valid values start at 0 and the unset marker is negative, so a cached
        // CONFIDENTIAL_VIRTUALIZATION_NONE counts as known and a thread logs the message below
        // only once.
        if (cached_confidential_virtualization >= 0)
                return static_cast<ConfidentialVirtualization>(cached_confidential_virtualization);

        log_debug("No confidential virtualization detection on this architecture");
        cached_confidential_virtualization = CONFIDENTIAL_VIRTUALIZATION_NONE;
        return CONFIDENTIAL_VIRTUALIZATION_NONE;
}

// Indexed by ConfidentialVirtualization.
static constexpr const char *const confidential_virtualization_table[] = {
        "none", "sev", "sev-es", "sev-snp", "tdx", "protvirt",
};
// Lookups go by position ("sev-es" at index 2 is CONFIDENTIAL_VIRTUALIZATION_SEV_ES), so a
// technology added without a name has to stop the build.
static_assert(ELEMENTSOF(confidential_virtualization_table) == _CONFIDENTIAL_VIRTUALIZATION_MAX);

DEFINE_STRING_TABLE_LOOKUP(confidential_virtualization, ConfidentialVirtualization, confidential_virtualization_table)

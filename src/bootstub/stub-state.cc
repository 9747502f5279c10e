// The stub's module state.
#include "stub-state.h"

namespace bootstub {

constinit EFI_SYSTEM_TABLE *stub_system_table = nullptr;
constinit StubOptions stub_options = {.log_threshold = DEFAULT_LOG_THRESHOLD};
constinit bool stub_exiting_boot_services = false;

} // namespace bootstub

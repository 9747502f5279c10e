// The process's name and arguments, and how it was invoked.
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

// True when $VEXMORA_EXEC_PID is "*" or names the calling process.
bool invoked_by_vexmora(void);

#ifdef __cplusplus
}
#endif

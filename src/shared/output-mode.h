// The log output modes, and the display flags that log output and the control-group trees of status
// displays share.
#pragma once

#include <errno.h>

#include "macro.h"
#include "vexmora/vx-json.h"

typedef enum OutputMode
    : int { OUTPUT_SHORT,
            OUTPUT_SHORT_FULL,
            OUTPUT_SHORT_ISO,
            OUTPUT_SHORT_ISO_PRECISE,
            OUTPUT_SHORT_PRECISE,
            OUTPUT_SHORT_MONOTONIC,
            OUTPUT_SHORT_DELTA,
            OUTPUT_SHORT_UNIX,
            OUTPUT_VERBOSE,
            OUTPUT_EXPORT,
            OUTPUT_JSON,
            OUTPUT_JSON_PRETTY,
            OUTPUT_JSON_SSE,
            OUTPUT_JSON_SEQ,
            OUTPUT_CAT,
            OUTPUT_WITH_UNIT,
            _OUTPUT_MODE_MAX,
            _OUTPUT_MODE_INVALID = -EINVAL,
    } OutputMode;

typedef enum OutputFlags : unsigned {
        OUTPUT_SHOW_ALL = 1 << 0,         // nothing left out: empty groups too, every field whole
        OUTPUT_FULL_WIDTH = 1 << 1,       // nothing shortened to the terminal width
        OUTPUT_COLOR = 1 << 2,            // colours by priority, field kind and highlight
        OUTPUT_WARN_CUTOFF = 1 << 3,      // warn when older entries may have been rotated away
        OUTPUT_CATALOG = 1 << 4,          // the catalog text of the entry's message ID
        OUTPUT_BEGIN_NEWLINE = 1 << 5,    // one empty line before the first thing printed
        OUTPUT_UTC = 1 << 6,              // timestamps in UTC
        OUTPUT_NO_HOSTNAME = 1 << 7,      // no host name column
        OUTPUT_TRUNCATE_NEWLINE = 1 << 8, // the message only up to its first line break
        OUTPUT_KERNEL_THREADS = 1 << 9,   // kernel threads listed in control-group trees
        OUTPUT_CGROUP_XATTRS = 1 << 10,   // the "user." and "trusted." attributes of each control group
        OUTPUT_CGROUP_ID = 1 << 11,       // the 64-bit ID of each control group
} OutputFlags;

#ifdef __cplusplus
FLAGS_OPERATORS(OutputFlags)
#endif

#ifdef __cplusplus
extern "C" {
#endif

// NULL outside the table; -EINVAL for a name that is not one of the modes.
const char *output_mode_to_string(OutputMode m) _const_;
OutputMode output_mode_from_string(const char *s) _pure_;

// How a JSON mode frames each entry; every other mode gives a newline after each value.
vx_json_format_flags output_mode_to_json_format_flags(OutputMode m) _const_;

#ifdef __cplusplus
}
#endif

// The names of the log output modes and the JSON framing of each.
#include "output-mode.h"

#include "string-table.h"

namespace {

// Indexed by the enum value, so the order must match OutputMode: OUTPUT_JSON_SSE is 12, and entry
// 12 is "json-sse".
constexpr const char *const output_mode_table[] = {
        "short",         "short-full",      "short-iso",   "short-iso-precise",
        "short-precise", "short-monotonic", "short-delta", "short-unix",
        "verbose",       "export",          "json",        "json-pretty",
        "json-sse",      "json-seq",        "cat",         "with-unit",
};

// Stops the build on a missing or extra name; two swapped names would still pass.
static_assert(ELEMENTSOF(output_mode_table) == _OUTPUT_MODE_MAX);

} // namespace

DEFINE_STRING_TABLE_LOOKUP(output_mode, OutputMode, output_mode_table)

vx_json_format_flags output_mode_to_json_format_flags(OutputMode m) {
        switch (m) {
        case OUTPUT_JSON_SSE:
                return VX_JSON_FORMAT_SSE;
        case OUTPUT_JSON_SEQ:
                return VX_JSON_FORMAT_SEQ;
        case OUTPUT_JSON_PRETTY:
                return VX_JSON_FORMAT_PRETTY;
        // Also taken by plain OUTPUT_JSON and by modes that are not JSON.
        default:
                return VX_JSON_FORMAT_NEWLINE;
        }
}

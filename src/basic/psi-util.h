// Pressure-stall information: reading a pressure file and asking whether the kernel offers them.
#pragma once

#include <stdint.h>

// A fixed underlying type lets a caller's out-of-range value reach the assertion that names it.
typedef enum PressureType
    : int { PRESSURE_TYPE_SOME, // the line beginning with "some"
            PRESSURE_TYPE_FULL, // the line beginning with "full"
    } PressureType;

// One line of a pressure file. The averages are fixed-point values as parse_loadavg_fixed_point()
// makes them; total is the stall time in microseconds.
typedef struct ResourcePressure {
        unsigned long avg10;
        unsigned long avg60;
        unsigned long avg300;
        uint64_t total;
} ResourcePressure;

#ifdef __cplusplus
extern "C" {
#endif

// The values of the type's line of the pressure file at path. -ENODATA when there is no such line,
// -EINVAL for a line lacking a value or naming one twice, the parse errors, -errno; ret is written
// only on success.
int read_resource_pressure(const char *path, PressureType type, ResourcePressure *ret);
// 1 when the kernel reports CPU, I/O and memory pressure, 0 when not, -errno when that cannot be
// told. A definite answer is cached per thread.
int is_pressure_supported(void);

#ifdef __cplusplus
}
#endif

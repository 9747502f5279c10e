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

// The memory pressure trigger an event loop arms unless told otherwise: "some" stalls of 200 ms within
// 2 s, in microseconds.
#define MEMORY_PRESSURE_DEFAULT_THRESHOLD_USEC UINT64_C(200000)
#define MEMORY_PRESSURE_DEFAULT_WINDOW_USEC UINT64_C(2000000)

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

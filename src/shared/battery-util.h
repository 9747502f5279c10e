// How the machine is powered, and whether its battery is about to run out.
#pragma once

#include "vexmora/vx-device.h"

#ifdef __cplusplus
extern "C" {
#endif

// A capacity at or below this many per cent counts as low.
#define BATTERY_LOW_CAPACITY_LEVEL 5

// 1 on AC power (also when undecidable), 0 on battery, or -errno when the power supplies cannot be
// enumerated.
int on_ac_power(void);

// The batteries that power the machine (present, not inside a peripheral); the caller releases the
// enumerator. 0 or -errno.
int battery_enumerator_new(vx_device_enumerator **ret);

// The charge in per cent, 0 to 100; -ERANGE for a value outside that range, or the error of reading it.
int battery_read_capacity_percentage(vx_device *dev);

// 1 when every readable battery is at or below the low level and the machine is not on AC power, else
// 0; -errno when the batteries cannot be enumerated.
int battery_is_discharging_and_low(void);

#ifdef __cplusplus
}
#endif

// How the machine is powered.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// 1 on AC power (also when undecidable), 0 on battery, or -errno when the power supplies cannot be
// listed.
int on_ac_power(void);

#ifdef __cplusplus
}
#endif

// The system's locale as environment assignments for the processes the service manager starts.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Adds the locale of the kernel command line ("locale.LANG=" …) or else of /etc/locale.conf to
// *environment, replacing assignments of the same names; "LANG=C.UTF-8" when neither sets one.
// Returns 0, -ENOMEM (the environment unchanged), or the error of reading /etc/locale.conf.
int locale_setup(char ***environment);

#ifdef __cplusplus
}
#endif

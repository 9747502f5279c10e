// Expanding "%" specifiers in a unit's settings: the short table of values that must stay unit names and
// the full table of every other setting.
#pragma once

#include <stddef.h>

typedef struct Unit Unit;

extern "C" {

// Expands format with the letters a unit name may hold (i j n N p, the system letters, g G u U), at
// most UNIT_NAME_MAX bytes. Returns 0, or the error of specifier_printf (-EBADSLT for another letter,
// -ENAMETOOLONG, -ENOMEM) or of a letter's value.
int unit_name_printf(const Unit *u, const char *format, char **ret);
// Expands format with every unit letter, at most max_length bytes. Returns 0, or the error of
// specifier_printf or of a letter's value (-ENOENT for %y and %Y of a unit without a fragment).
int unit_full_printf_full(const Unit *u, const char *format, size_t max_length, char **ret);

// Warns, about the unit, that the cgroup letter it names is deprecated.
void bad_specifier(const Unit *u, char specifier);

// The deprecated cgroup letters; each warns through bad_specifier() at every use. %c: the unit's
// cgroup path, recorded or default; %r: that of its slice, else the manager's root cgroup; %R: the
// manager's root cgroup. 0 or -ENOMEM.
int specifier_cgroup(char specifier, const void *data, const char *root, const void *userdata, char **ret);
int specifier_cgroup_slice(char specifier, const void *data, const char *root, const void *userdata, char **ret);
int specifier_cgroup_root(char specifier, const void *data, const char *root, const void *userdata, char **ret);

} // extern "C"

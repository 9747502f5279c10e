// "%" specifiers in [Install] values: the unit being installed, its instance and prefix, and the
// system and user letters.
#pragma once

#include "architecture.h"
#include "install-info.h"

#ifdef __cplusplus
extern "C" {
#endif

// Expands format for the unit of info (at most 256 characters). Returns 0 with the text, -EBADSLT for
// a letter without a meaning here, -ENAMETOOLONG, -EUNATCH when the machine ID or os-release file is
// missing, -ENOMEM.
int install_name_printf(RuntimeScope scope, const InstallInfo *info, const char *format, char **ret);

// Userdata: the InstallInfo (here and below). The instance (a template's default instance, or nothing);
// the name (a template with its default instance filled in).
int specifier_instance(char specifier, const void *data, const char *root, const void *userdata, char **ret);
int specifier_name(char specifier, const void *data, const char *root, const void *userdata, char **ret);

#ifdef __cplusplus
}

// The service manager's callbacks of these three names take a Unit and have C linkage; these keep C++
// linkage, so that a program linked statically from both libraries' objects (the executor) holds both.
// The text after the last "-" of the prefix; the name without its type suffix (a template's followed by
// its default instance); the prefix.
int specifier_last_component(char specifier, const void *data, const char *root, const void *userdata, char **ret);
int specifier_prefix_and_instance(char specifier, const void *data, const char *root, const void *userdata, char **ret);
int specifier_prefix(char specifier, const void *data, const char *root, const void *userdata, char **ret);
#endif

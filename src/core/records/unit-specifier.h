// The values of the unit-specific "%" specifiers. Each callback takes the Unit as userdata and returns 0 with a
// newly allocated string, -ENOMEM, or the -EINVAL of a name it cannot split or unescape.
#pragma once

extern "C" {

int specifier_prefix_and_instance(char specifier, const void *data, const char *root, const void *userdata, char **ret);
int specifier_prefix(char specifier, const void *data, const char *root, const void *userdata, char **ret);
int specifier_prefix_unescaped(char specifier, const void *data, const char *root, const void *userdata, char **ret);
int specifier_instance_unescaped(char specifier, const void *data, const char *root, const void *userdata, char **ret);
int specifier_last_component(char specifier, const void *data, const char *root, const void *userdata, char **ret);
int specifier_last_component_unescaped(char specifier, const void *data, const char *root, const void *userdata,
                                       char **ret);
int specifier_filename(char specifier, const void *data, const char *root, const void *userdata, char **ret);
// data: the ExecDirectoryType, cast to a pointer. A missing prefix gives NULL and 0.
int specifier_special_directory(char specifier, const void *data, const char *root, const void *userdata, char **ret);
int specifier_credentials_dir(char specifier, const void *data, const char *root, const void *userdata, char **ret);
int specifier_shared_data_dir(char specifier, const void *data, const char *root, const void *userdata, char **ret);

// A terminal number is kept; yes gives 0 and no gives -1. -ERANGE for a negative number, otherwise the error
// of parse_boolean; *ret is untouched on failure.
int parse_crash_chvt(const char *value, int *ret);
// False: NULL (no confirmation); NULL or true: "/dev/console"; a text with "/" as is; else "/dev/" + text.
// 0 or -ENOMEM.
int parse_confirm_spawn(const char *value, char **ret);

} // extern "C"

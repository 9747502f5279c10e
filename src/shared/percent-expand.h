// "%" specifiers: the expansion engine, the callbacks every specifier table shares, the table of the
// system and temporary-directory letters, and escaping texts against expansion.
#pragma once

#include <stddef.h>

#include "macro.h"

// Produces the value of letter specifier from the row's data, with files read below root (NULL: the
// running system) and the caller's userdata. Returns 0 or a positive value with the new text in ret (NULL
// or empty: the specifier expands to nothing), or a negative errno.
typedef int (*SpecifierCallback)(char specifier, const void *data, const char *root, const void *userdata, char **ret);

// One row of a specifier table; the row with letter 0 ends it. The first row of a letter wins.
typedef struct Specifier {
        char specifier;
        SpecifierCallback lookup;
        const void *data;
} Specifier;

#ifdef __cplusplus
extern "C" {
#endif

// Expands every "%" specifier of text with table: "%%" gives "%", a "%" at the end stays, "%" before a
// character that is no ASCII letter or digit stays with it. Returns 0 with the new text in ret; -EBADSLT
// for a letter or digit without a row; -ENAMETOOLONG when the result grows past max_length bytes;
// -ENOMEM; or the failure of a callback.
int specifier_printf(const char *text, size_t max_length, const Specifier table[], const char *root,
                     const void *userdata, char **ret);

// data: a text (a copy; NULL or empty expands to nothing).
int specifier_string(char specifier, const void *data, const char *root, const void *userdata, char **ret);
// data: a pointer to an unsigned 64-bit number (decimal).
int specifier_uint64(char specifier, const void *data, const char *root, const void *userdata, char **ret);
// data: a pointer to a vx_id128_t (32 hexadecimal digits, or the UUID form).
int specifier_id128(char specifier, const void *data, const char *root, const void *userdata, char **ret);
int specifier_uuid(char specifier, const void *data, const char *root, const void *userdata, char **ret);
// data: a path, resolved below root (the result carries root); its directory. -ENOENT for NULL data, or
// the resolution's errors.
int specifier_real_path(char specifier, const void *data, const char *root, const void *userdata, char **ret);
int specifier_real_directory(char specifier, const void *data, const char *root, const void *userdata, char **ret);

// No data. The machine ID of root (-EUNATCH when there is none) and the boot ID.
int specifier_machine_id(char specifier, const void *data, const char *root, const void *userdata, char **ret);
int specifier_boot_id(char specifier, const void *data, const char *root, const void *userdata, char **ret);
// The host name (the default one when unset), cut at its first "."; the pretty host name, else the
// short one.
int specifier_hostname(char specifier, const void *data, const char *root, const void *userdata, char **ret);
int specifier_short_hostname(char specifier, const void *data, const char *root, const void *userdata, char **ret);
int specifier_pretty_hostname(char specifier, const void *data, const char *root, const void *userdata, char **ret);
int specifier_kernel_release(char specifier, const void *data, const char *root, const void *userdata, char **ret);
int specifier_architecture(char specifier, const void *data, const char *root, const void *userdata, char **ret);
// Fields of the os-release file of root; unset ones expand to nothing; -EUNATCH without the file.
int specifier_os_id(char specifier, const void *data, const char *root, const void *userdata, char **ret);
int specifier_os_version_id(char specifier, const void *data, const char *root, const void *userdata, char **ret);
int specifier_os_build_id(char specifier, const void *data, const char *root, const void *userdata, char **ret);
int specifier_os_variant_id(char specifier, const void *data, const char *root, const void *userdata, char **ret);
int specifier_os_image_id(char specifier, const void *data, const char *root, const void *userdata, char **ret);
int specifier_os_image_version(char specifier, const void *data, const char *root, const void *userdata, char **ret);

// data: a RuntimeScope stored in the pointer. System: root's user and group; user: the caller's.
// -EINVAL for the global scope.
int specifier_user_name(char specifier, const void *data, const char *root, const void *userdata, char **ret);
int specifier_user_id(char specifier, const void *data, const char *root, const void *userdata, char **ret);
int specifier_group_name(char specifier, const void *data, const char *root, const void *userdata, char **ret);
int specifier_group_id(char specifier, const void *data, const char *root, const void *userdata, char **ret);
// No data. The calling user's home directory and login shell.
int specifier_user_home(char specifier, const void *data, const char *root, const void *userdata, char **ret);
int specifier_user_shell(char specifier, const void *data, const char *root, const void *userdata, char **ret);
// No data. "/tmp" and "/var/tmp" below a root; else the process's temporary directories.
int specifier_tmp_dir(char specifier, const void *data, const char *root, const void *userdata, char **ret);
int specifier_var_tmp_dir(char specifier, const void *data, const char *root, const void *userdata, char **ret);

// The letters a, A, b, B, H, l, q, m, M, o, v, w, W, T and V.
extern const Specifier system_and_tmp_specifier_table[];

// A copy of l with every "%" doubled; NULL for a NULL or empty l. Returns 0 or -ENOMEM.
int specifier_escape_strv(char **l, char ***ret);

#ifdef __cplusplus
}
#endif

// Rows for the tables of other modules, which end them with {}.
// clang-format off
#define COMMON_SYSTEM_SPECIFIERS                                                                                       \
        {'a', specifier_architecture, nullptr},                                                                        \
        {'A', specifier_os_image_version, nullptr},                                                                    \
        {'b', specifier_boot_id, nullptr},                                                                             \
        {'B', specifier_os_build_id, nullptr},                                                                         \
        {'H', specifier_hostname, nullptr},                                                                            \
        {'l', specifier_short_hostname, nullptr},                                                                      \
        {'q', specifier_pretty_hostname, nullptr},                                                                     \
        {'m', specifier_machine_id, nullptr},                                                                          \
        {'M', specifier_os_image_id, nullptr},                                                                         \
        {'o', specifier_os_id, nullptr},                                                                               \
        {'v', specifier_kernel_release, nullptr},                                                                      \
        {'w', specifier_os_version_id, nullptr},                                                                       \
        {'W', specifier_os_variant_id, nullptr}
#define COMMON_CREDS_SPECIFIERS(scope)                                                                                 \
        {'g', specifier_group_name, INT_TO_PTR(scope)},                                                                \
        {'G', specifier_group_id, INT_TO_PTR(scope)},                                                                  \
        {'u', specifier_user_name, INT_TO_PTR(scope)},                                                                 \
        {'U', specifier_user_id, INT_TO_PTR(scope)}
#define COMMON_TMP_SPECIFIERS                                                                                          \
        {'T', specifier_tmp_dir, nullptr},                                                                             \
        {'V', specifier_var_tmp_dir, nullptr}
// clang-format on

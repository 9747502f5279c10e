// The console keymaps installed on the system.
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

// The directories searched for keymaps: $VEXMORA_KEYMAP_DIRECTORIES, else the standard ones. Returns 0 or
// -ENOMEM.
int keymap_directories(char ***ret);
// The names of all installed keymaps, each once, sorted. Returns 0, -ENOENT when there is none, or -ENOMEM,
// -ENFILE, -EMFILE.
int get_keymaps(char ***ret);
bool keymap_is_valid(const char *name);
// 1 when a keymap of that name is installed, 0 when not, -EINVAL for an invalid name, or a resource error.
int keymap_exists(const char *name);

#ifdef __cplusplus
}
#endif

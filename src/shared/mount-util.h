// Mount helpers.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Touches dir_fd/path so that an automount point there mounts; what it finds is ignored. Returns 0 or -ENOMEM.
int trigger_automount_at(int dir_fd, const char *path);

#ifdef __cplusplus
}
#endif

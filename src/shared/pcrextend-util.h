// The words that name a mounted file system and the machine ID, for measuring them into a PCR.
#pragma once

#include "vexmora/vx-device.h"

#ifdef __cplusplus
extern "C" {
#endif

// "file-system:" + the resolved mount point path, then the file system's type, UUID and label and its
// partition's UUID, type and name, each field escaped so that it holds no ':' (all six fields empty when no
// block device backs the file system). ret_normalized_path (optional) receives the resolved path. Returns 0,
// -ENOTDIR when path is not a mount point, -ENOPKG when the device shows no file system or several, or the
// error of opening or probing (all logged).
int pcrextend_file_system_word(const char *path, char **ret_word, char **ret_normalized_path);
// "machine-id:" + the machine ID in 32 hex digits. Returns 0 or the error of reading it (logged).
int pcrextend_machine_id_word(char **ret_word);

#ifdef __cplusplus
}

// prefix, then the six escaped identity fields of the file system and partition on dev, each after a ':'.
// Returns 0, -ENOPKG when the probe finds no file system or several, or the error of opening or probing dev.
int device_get_file_system_word(vx_device *dev, const char *prefix, char **ret);
#endif

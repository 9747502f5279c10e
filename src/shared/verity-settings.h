// The dm-verity data of an image: root hash, its signature, the hash tree's path and which partition they
// protect, as given by the caller or found in side files and extended attributes next to the image.
#pragma once

#include <stddef.h>

#include "gpt.h"
#include "owned.h"

typedef struct VeritySettings {
        void *root_hash; // at least 16 bytes when set
        size_t root_hash_size;
        void *root_hash_sig; // DER PKCS#7, never empty when set
        size_t root_hash_sig_size;
        char *data_path;
        PartitionDesignator designator; // _PARTITION_DESIGNATOR_INVALID (root), PARTITION_ROOT or PARTITION_USR
} VeritySettings;

// A fresh record: nothing set, no designator.
#define VERITY_SETTINGS_DEFAULT                                                                                        \
        { NULL, 0, NULL, 0, NULL, _PARTITION_DESIGNATOR_INVALID }

#ifdef __cplusplus
extern "C" {
#endif

// Fills in what settings lack from the side files of image (foo.raw: foo.roothash, foo.roothash.p7s,
// foo.usrhash, foo.usrhash.p7s, foo.verity) and its "user.verity.*" attributes, or from the explicit
// root_hash_path / root_hash_sig_path. Returns 1 when it looked, 0 when the image is a device or
// $VEXMORA_DISSECT_VERITY_SIDECAR is off, or -errno (settings unchanged).
int verity_settings_load(VeritySettings *settings, const char *image, const char *root_hash_path,
                         const char *root_hash_sig_path);
// Frees the buffers and the path; the designator stays.
void verity_settings_done(VeritySettings *settings);

#ifdef __cplusplus
}

// Releases verity settings in the caller's frame at scope exit: VeritySettingsGuard g{&x};
using VeritySettingsGuard = Owned<VeritySettings, verity_settings_done>;
#endif

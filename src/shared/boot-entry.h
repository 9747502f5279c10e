// The boot entry token: the short text that names this installation's boot entries.
#pragma once

#include <stdbool.h>

#include "macro.h"
#include "vexmora/vx-id128.h"

typedef enum BootEntryTokenType {
        BOOT_ENTRY_TOKEN_MACHINE_ID,
        BOOT_ENTRY_TOKEN_OS_IMAGE_ID,
        BOOT_ENTRY_TOKEN_OS_ID,
        BOOT_ENTRY_TOKEN_LITERAL,
        BOOT_ENTRY_TOKEN_AUTO,
        _BOOT_ENTRY_TOKEN_TYPE_MAX,
        _BOOT_ENTRY_TOKEN_TYPE_INVALID = -22,
} BootEntryTokenType;

#ifdef __cplusplus
extern "C" {
#endif

const char *boot_entry_token_type_to_string(BootEntryTokenType t) _const_;
// UTF-8 that is a valid file name, without control characters, quotes or backslashes.
bool boot_entry_token_valid(const char *p) _pure_;
// The value of "--entry-token=": "machine-id", "os-image-id", "os-id" or "literal:TEXT". Returns 0 (1 for a
// literal stored), -EINVAL (logged), or -ENOMEM.
int parse_boot_entry_token_type(const char *s, BootEntryTokenType *type, char **token);
// Determines *token by *type below root (NULL: "/"), auto replaced by the type that gave it. Returns 0 when the
// token was set already, 1 when determined, -EINVAL (logged) when the sources give none, or another error.
int boot_entry_token_ensure(const char *root, const char *conf_root, vx_id128_t machine_id, bool os_release_first,
                            BootEntryTokenType *type, char **token);
int boot_entry_token_ensure_at(int rfd, const char *conf_root, vx_id128_t machine_id, bool os_release_first,
                               BootEntryTokenType *type, char **token);

#ifdef __cplusplus
}
#endif

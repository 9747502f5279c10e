// GPT partition types and the partition designators of operating-system images.
#pragma once

#include <errno.h>
#include <stdbool.h>
#include <stdint.h>

#include "architecture.h"
#include "vexmora/vx-id128.h"

typedef enum PartitionDesignator {
        PARTITION_ROOT,
        PARTITION_USR,
        PARTITION_HOME,
        PARTITION_SRV,
        PARTITION_ESP,
        PARTITION_XBOOTLDR,
        PARTITION_SWAP,
        PARTITION_ROOT_VERITY,
        PARTITION_USR_VERITY,
        PARTITION_ROOT_VERITY_SIG,
        PARTITION_USR_VERITY_SIG,
        PARTITION_TMP,
        PARTITION_VAR,
        _PARTITION_DESIGNATOR_MAX,
        _PARTITION_DESIGNATOR_INVALID = -EINVAL,
} PartitionDesignator;

// Bits of the 64-bit attribute field of a GPT entry.
#define GPT_FLAG_REQUIRED_PARTITION (UINT64_C(1) << 0)
#define GPT_FLAG_NO_BLOCK_IO_PROTOCOL (UINT64_C(1) << 1)
#define GPT_FLAG_LEGACY_BIOS_BOOTABLE (UINT64_C(1) << 2)
#define GPT_FLAG_GROWFS (UINT64_C(1) << 59)
#define GPT_FLAG_READ_ONLY (UINT64_C(1) << 60)
#define GPT_FLAG_NO_AUTO (UINT64_C(1) << 63)

// One row of the type table; name is owned by the table.
typedef struct GptPartitionType {
        vx_id128_t uuid; // in text order
        const char *name;
        Architecture arch;              // -EINVAL: no architecture
        PartitionDesignator designator; // -EINVAL: no designator
} GptPartitionType;

#ifdef __cplusplus
extern "C" {
#endif

// The named rows, then one whose name is NULL and UUID all zero. Several rows share a UUID
// (architecture aliases, the native and secondary rows): the first is the one lookups find.
extern const GptPartitionType gpt_partition_type_table[];

// NULL outside the enumeration.
const char *partition_designator_to_string(PartitionDesignator d);
// Exact match; -EINVAL for anything else.
PartitionDesignator partition_designator_from_string(const char *s);

// Whether an image may carry several versions of the partition side by side.
bool partition_designator_is_versioned(PartitionDesignator d);
// root ↔ its verity and verity-signature partitions, usr the same; -EINVAL for everything else.
PartitionDesignator partition_verity_of(PartitionDesignator d);
PartitionDesignator partition_verity_sig_of(PartitionDesignator d);
PartitionDesignator partition_verity_to_data(PartitionDesignator d);
PartitionDesignator partition_verity_sig_to_data(PartitionDesignator d);

// The first row with the UUID; a row with the UUID, no name, no architecture and no designator
// when none has it.
GptPartitionType gpt_partition_type_from_uuid(vx_id128_t id);
// The first row's name, or NULL.
const char *gpt_partition_type_uuid_to_string(vx_id128_t id);
// The row's name, else the UUID's text written into buffer (which is returned).
const char *gpt_partition_type_uuid_to_string_harder(vx_id128_t id, char buffer[VX_ID128_UUID_STRING_MAX]);
// The first row's architecture, or -EINVAL.
Architecture gpt_partition_type_uuid_to_arch(vx_id128_t id);
// A row name or an ID's text; *ret (may be NULL) gets the first row of its UUID. Returns 0 or -EINVAL.
int gpt_partition_type_from_string(const char *s, GptPartitionType *ret);
// The row of the same designator for arch (which must be valid), or type itself when there is none.
GptPartitionType gpt_partition_type_override_architecture(GptPartitionType type, Architecture arch);

// The designator's default mount points, NUL-separated and ended by an empty one; NULL for none.
const char *gpt_partition_type_mountpoint_nulstr(GptPartitionType type);
// Whether the read-only, growfs and no-auto attribute bits mean something for the type's designator,
// and whether it holds a file system; false for no designator.
bool gpt_partition_type_knows_read_only(GptPartitionType type);
bool gpt_partition_type_knows_growfs(GptPartitionType type);
bool gpt_partition_type_knows_no_auto(GptPartitionType type);
bool gpt_partition_type_has_filesystem(GptPartitionType type);

// Whether s fits a GPT entry's name (36 UTF-16 units). Returns 1, 0, or -ENOMEM.
int gpt_partition_label_valid(const char *s);
// Whether the 92 bytes at header are a primary GPT header (signature, revision 1.0, a size of 92 to
// 4096, and LBA 1 as its own); the CRC is not checked.
bool gpt_header_has_signature(const void *header);

#ifdef __cplusplus
}
#endif

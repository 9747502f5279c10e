// The journal file's on-disk layout: the header, the object records, their flags and limits. Every
// integer is little-endian on disk; readers convert with le64toh()/le32toh().
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "vexmora/vx-id128.h"

// The numbers are stored in ObjectHeader.type, so existing values have to stay. _OBJECT_TYPE_MAX
// comes out as 8 and sizes the name table in journal-def.cc, which needs a matching name for each
// type added.
typedef enum ObjectType : uint8_t {
        OBJECT_UNUSED = 0,
        OBJECT_DATA = 1,
        OBJECT_FIELD = 2,
        OBJECT_ENTRY = 3,
        OBJECT_DATA_HASH_TABLE = 4,
        OBJECT_FIELD_HASH_TABLE = 5,
        OBJECT_ENTRY_ARRAY = 6,
        OBJECT_TAG = 7,
        _OBJECT_TYPE_MAX,
} ObjectType;

// Object flags: the compression of a data payload.
enum : uint8_t {
        OBJECT_COMPRESSED_XZ = 1 << 0,
        OBJECT_COMPRESSED_LZ4 = 1 << 1,
        OBJECT_COMPRESSED_ZSTD = 1 << 2,
        // Covers all three bits, 1 + 2 + 4 = 7. Flags that give 0 under this mask name no
        // compression.
        _OBJECT_COMPRESSED_MASK = OBJECT_COMPRESSED_XZ | OBJECT_COMPRESSED_LZ4 | OBJECT_COMPRESSED_ZSTD,
};

typedef enum FileState : uint8_t {
        STATE_OFFLINE = 0,
        STATE_ONLINE = 1,
        STATE_ARCHIVED = 2,
        _STATE_MAX,
} FileState;

enum : uint32_t {
        HEADER_INCOMPATIBLE_COMPRESSED_XZ = 1 << 0,
        HEADER_INCOMPATIBLE_COMPRESSED_LZ4 = 1 << 1,
        HEADER_INCOMPATIBLE_KEYED_HASH = 1 << 2,
        HEADER_INCOMPATIBLE_COMPRESSED_ZSTD = 1 << 3,
        HEADER_INCOMPATIBLE_COMPACT = 1 << 4,
        // The five bits above, 31 in all. A new flag at 1 << 5 needs this widened, or the mask
        // won't cover it.
        HEADER_INCOMPATIBLE_ANY = (1 << 5) - 1,
};

enum : uint32_t {
        HEADER_COMPATIBLE_SEALED = 1 << 0,
        HEADER_COMPATIBLE_TAIL_ENTRY_BOOT_ID = 1 << 1,
        HEADER_COMPATIBLE_SEALED_CONTINUOUS = 1 << 2,
        HEADER_COMPATIBLE_ANY = (1 << 3) - 1,
        // What this system writes, and all it accepts in a file it opens for writing.
        HEADER_COMPATIBLE_SUPPORTED = HEADER_COMPATIBLE_TAIL_ENTRY_BOOT_ID,
};

// Eight characters fill Header.signature exactly. The closing NUL has no room there, so compare 8
// bytes, not C strings.
#define HEADER_SIGNATURE "WAJNOREK"
// The shortest header ends right before n_data, as asserted below.
#define HEADER_SIZE_MIN 208U
// Reaches the end of n_entry_arrays, which starts at byte 232 and takes 8 bytes.
#define HEADER_SIZE_SEALED_MIN 240U
// The largest offset that fits the 4-byte offsets of compact files, 2^32 - 1.
#define JOURNAL_COMPACT_SIZE_MAX UINT64_C(4294967295)
#define FIELD_HASH_TABLE_BUCKETS 1023U
#define DEFAULT_DATA_HASH_TABLE_BUCKETS 2047U
#define JOURNAL_FIELD_NAME_MAX 64U
#define VALID_REALTIME_MAX ((UINT64_C(1) << 55) - 1)

// Begins every object. size counts this header too, so a payload's length is size minus the
// payload's offset. sizeof of the whole struct won't do, as it includes the placeholder byte and
// padding.
typedef struct ObjectHeader {
        uint8_t type;
        uint8_t flags;
        uint8_t reserved[6];
        uint64_t size;
} ObjectHeader;

// One bucket, holding both ends of a chain of objects linked by next_hash_offset. A head of 0
// marks it as empty.
typedef struct HashItem {
        uint64_t head_hash_offset;
        uint64_t tail_hash_offset;
} HashItem;

// Sits on two lists at once: next_hash_offset links its hash chain, next_field_offset the values
// of the same field.
typedef struct DataObject {
        ObjectHeader object;
        uint64_t hash;
        uint64_t next_hash_offset;
        uint64_t next_field_offset;
        uint64_t entry_offset;
        uint64_t entry_array_offset;
        uint64_t n_entries;
        // The payload starts at byte 64 in regular files and at byte 72 in compact ones, so the
        // file's mode must be known before it is read.
        union {
                uint8_t payload[1];
                struct {
                        uint32_t tail_entry_array_offset;
                        uint32_t tail_entry_array_n_entries;
                        uint8_t payload[1];
                } compact;
        };
} DataObject;

// The payload is the field's name. head_data_offset leads to the newest data object of the field,
// and next_field_offset goes on from there to lower offsets.
typedef struct FieldObject {
        ObjectHeader object;
        uint64_t hash;
        uint64_t next_hash_offset;
        uint64_t head_data_offset;
        uint8_t payload[1];
} FieldObject;

typedef struct EntryItem {
        uint64_t object_offset;
        uint64_t hash;
} EntryItem;

// The item count is not stored and follows from the size: three items make 64 + 3 * 16 = 112 bytes
// in a regular file and 64 + 3 * 4 = 76 in a compact one.
typedef struct EntryObject {
        ObjectHeader object;
        uint64_t seqnum;
        uint64_t realtime;
        uint64_t monotonic;
        vx_id128_t boot_id;
        uint64_t xor_hash;
        uint8_t items[1]; // EntryItem (regular) or le32 offsets (compact)
} EntryObject;

typedef struct HashTableObject {
        ObjectHeader object;
        HashItem items[1];
} HashTableObject;

// The items start at byte 24 and take 8 or 4 bytes each, so their number also depends on the
// file's mode.
typedef struct EntryArrayObject {
        ObjectHeader object;
        uint64_t next_entry_array_offset;
        uint8_t items[1]; // le64 (regular) or le32 (compact) entry offsets
} EntryArrayObject;

#define TAG_LENGTH 32
typedef struct TagObject {
        ObjectHeader object;
        uint64_t seqnum;
        uint64_t epoch;
        uint8_t tag[TAG_LENGTH];
} TagObject;

// Check object.type before using another member, since all of them overlay the same bytes.
typedef union Object {
        ObjectHeader object;
        DataObject data;
        FieldObject field;
        EntryObject entry;
        HashTableObject hash_table;
        EntryArrayObject entry_array;
        TagObject tag;
} Object;

// header_size tells how much of this struct a file has, so what lies past the first 208 bytes
// needs a size check before it is read. New fields can go at the end alone, as the offsets before
// them are fixed by existing files.
typedef struct Header {
        uint8_t signature[8];
        uint32_t compatible_flags;
        uint32_t incompatible_flags;
        uint8_t state;
        uint8_t reserved[7];
        vx_id128_t file_id;
        vx_id128_t machine_id;
        vx_id128_t tail_entry_boot_id;
        vx_id128_t seqnum_id;
        uint64_t header_size;
        uint64_t arena_size;
        uint64_t data_hash_table_offset;
        uint64_t data_hash_table_size;
        uint64_t field_hash_table_offset;
        uint64_t field_hash_table_size;
        uint64_t tail_object_offset;
        uint64_t n_objects;
        uint64_t n_entries;
        uint64_t tail_entry_seqnum;
        uint64_t head_entry_seqnum;
        uint64_t entry_array_offset;
        uint64_t head_entry_realtime;
        uint64_t tail_entry_realtime;
        uint64_t tail_entry_monotonic;
        // Fields from here on exist only in headers that reach past them.
        uint64_t n_data;
        uint64_t n_fields;
        uint64_t n_tags;
        uint64_t n_entry_arrays;
        uint64_t data_hash_chain_depth;
        uint64_t field_hash_chain_depth;
        uint32_t tail_entry_array_offset;
        uint32_t tail_entry_array_n_entries;
        uint64_t tail_entry_offset;
} Header;

// These numbers are the file format. If one fails after an edit, the struct no longer matches
// files already written, so correct the struct and not the number.
static_assert(sizeof(ObjectHeader) == 16);
static_assert(offsetof(ObjectHeader, size) == 8);
static_assert(offsetof(DataObject, payload) == 64);
static_assert(offsetof(DataObject, compact.payload) == 72);
static_assert(offsetof(DataObject, compact.tail_entry_array_offset) == 64);
static_assert(offsetof(FieldObject, payload) == 40);
static_assert(offsetof(EntryObject, boot_id) == 40);
static_assert(offsetof(EntryObject, items) == 64);
static_assert(sizeof(EntryItem) == 16);
static_assert(offsetof(HashTableObject, items) == 16);
static_assert(offsetof(EntryArrayObject, items) == 24);
static_assert(sizeof(TagObject) == 64);
static_assert(offsetof(Header, state) == 16);
static_assert(offsetof(Header, file_id) == 24);
static_assert(offsetof(Header, seqnum_id) == 72);
static_assert(offsetof(Header, header_size) == 88);
static_assert(offsetof(Header, tail_object_offset) == 136);
static_assert(offsetof(Header, entry_array_offset) == 176);
static_assert(offsetof(Header, n_data) == HEADER_SIZE_MIN);
static_assert(offsetof(Header, n_entry_arrays) == 232);
static_assert(offsetof(Header, tail_entry_array_offset) == 256);
static_assert(offsetof(Header, tail_entry_array_n_entries) == 260);
static_assert(offsetof(Header, tail_entry_offset) == 264);
static_assert(sizeof(Header) == 272);

// Whether a header of header_size bytes holds the field.
#define JOURNAL_HEADER_CONTAINS(h, field) (le64toh((h)->header_size) >= offsetof(Header, field) + sizeof((h)->field))

#ifdef __cplusplus
extern "C" {
#endif

// "unused", "data", … "tag"; NULL above 7.
const char *journal_object_type_to_string(ObjectType type);
// A field name: 1 to 64 of "A"–"Z", "0"–"9", "_", not starting with a digit; "_…" only when
// allow_protected. len (size_t) -1 means the name ends at its NUL.
bool journal_field_valid(const char *p, size_t len, bool allow_protected);

#ifdef __cplusplus
}
#endif

// The compiled hardware database's file format: a header, then a trie whose nodes carry a prefix, their
// children sorted by character and the key/value entries of the pattern that leads to them. All
// integers are little-endian, every offset counts from the start of the file, and records may be
// larger than these structures (the header gives their sizes). Also the reader's record, whose file and
// its status the compiler's reload test reads.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

#include "hashmap.h"

// Where vx_hwdb_new() looks for the database, in this order; the compiler's query and reload test use the
// same list.
inline constexpr const char *hwdb_bin_paths[] = {
        "/etc/vexmora/hwdb/hwdb.bin",
        "/etc/hevo/hwdb.bin",
        "/usr/lib/vexmora/hwdb/hwdb.bin",
        "/usr/lib/hevo/hwdb.bin",
};

#define HWDB_SIG                                                                                                       \
        { 'K', 'S', 'L', 'P', 'H', 'H', 'R', 'H' }

typedef struct HwdbFileHeader {
        uint8_t signature[8];
        uint64_t tool_version;
        uint64_t file_size;
        uint64_t header_size;
        uint64_t node_size;
        uint64_t child_entry_size;
        uint64_t value_entry_size;
        uint64_t nodes_root_off;
        uint64_t nodes_len;
        uint64_t strings_len;
} HwdbFileHeader;

typedef struct HwdbFileNode {
        uint64_t prefix_off; // 0: no prefix
        uint8_t children_count;
        uint8_t padding[7];
        uint64_t values_count;
} HwdbFileNode;

typedef struct HwdbFileChild {
        uint8_t c;
        uint8_t padding[7];
        uint64_t child_off;
} HwdbFileChild;

// The key is stored with a leading space; an entry without it is none.
typedef struct HwdbFileValue {
        uint64_t key_off;
        uint64_t value_off;
} HwdbFileValue;

// Chosen by a value entry size of at least its own: where the entry came from, which decides between two
// entries setting the same key.
typedef struct HwdbFileValueExtended {
        uint64_t key_off;
        uint64_t value_off;
        uint64_t filename_off;
        uint32_t line_number;
        uint16_t file_priority;
        uint16_t padding;
} HwdbFileValueExtended;

static_assert(sizeof(HwdbFileHeader) == 80, "header layout");
static_assert(offsetof(HwdbFileHeader, file_size) == 16 && offsetof(HwdbFileHeader, nodes_root_off) == 56,
              "header layout");
static_assert(sizeof(HwdbFileNode) == 24 && offsetof(HwdbFileNode, values_count) == 16, "node layout");
static_assert(sizeof(HwdbFileChild) == 16 && offsetof(HwdbFileChild, child_off) == 8, "child layout");
static_assert(sizeof(HwdbFileValue) == 16, "value layout");
static_assert(sizeof(HwdbFileValueExtended) == 32 && offsetof(HwdbFileValueExtended, line_number) == 24 &&
                      offsetof(HwdbFileValueExtended, file_priority) == 28,
              "extended value layout");

struct vx_hwdb {
        unsigned n_ref;
        int fd;         // the open database
        struct stat st; // taken when it was opened
        const uint8_t *map;
        size_t size;
        HwdbFileHeader head; // in host byte order

        // The properties of the last lookup: name (in the mapping) → value entry (in the mapping).
        OrderedHashmap *properties;
        Iterator properties_iterator;
        bool properties_modified;
};

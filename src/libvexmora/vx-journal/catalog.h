// The message catalog: explanatory texts keyed by message ID and language, compiled from source files
// into one memory-mappable database.
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#include "hashmap.h"
#include "vexmora/vx-id128.h"

#define CATALOG_DATABASE "/var/lib/vexmora/catalog/database"

typedef struct CatalogItem {
        vx_id128_t id;
        char language[32]; // NUL-padded; all zero for none
        uint64_t offset;   // little-endian, into the string area
} CatalogItem;

typedef struct CatalogHeader {
        uint8_t signature[8]; // "KERONJAW"
        uint32_t compatible_flags;
        uint32_t incompatible_flags;
        uint64_t header_size;
        uint64_t n_items;
        uint64_t catalog_item_size;
} CatalogHeader;

extern "C" {

extern const HashOps catalog_hash_ops;
extern const char *const catalog_file_dirs[];

void catalog_hash_func(const void *p, SipHash *state);
int catalog_compare_func(const void *a, const void *b);

// Parses one source file into items (keys CatalogItem, values texts, both on the heap). Returns 0,
// or a negative errno after logging (-EINVAL for a syntax error).
int catalog_import_file(OrderedHashmap *items, const char *path);
// Compiles the ".catalog" files of dirs (below root) into database; nothing is written when none
// holds an entry. Returns 0 or a negative errno, logged.
int catalog_update(const char *database, const char *root, const char *const *dirs);
// The text of id for the current language, else of its bare language, else without language.
// Returns 0 with a heap copy, -ENOENT, -EINVAL or -EBADMSG for a bad database, or -errno.
int catalog_get(const char *database, vx_id128_t id, char **ret_text);
int catalog_list(FILE *f, const char *database, bool oneline);
int catalog_list_items(FILE *f, const char *database, bool oneline, char **items);
// 1 with the language of a "<name>.<lang>.catalog" file name, 0 when it has none, or -ENOMEM.
int catalog_file_lang(const char *filename, char **ret_lang);

} // extern "C"

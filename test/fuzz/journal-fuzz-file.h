// The journal targets' file: the input's first 24 bytes give the header's flags, hash-table position
// and tail object, the rest is the arena.
#pragma once

#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "journal-file.h"
#include "log.h"

// Whether the input can lay out a file: an arena of at least one byte, and not too large to walk.
inline bool fuzz_journal_input_fits(size_t size) {
        return size > 24 && size <= 256 * 1024;
}

inline Header fuzz_journal_header(const uint8_t *data, size_t size) {
        Header h = {};
        memcpy(h.signature, HEADER_SIGNATURE, 8);
        h.compatible_flags = htole32(HEADER_COMPATIBLE_TAIL_ENTRY_BOOT_ID);
        h.incompatible_flags = htole32(data[0] & HEADER_INCOMPATIBLE_ANY);
        h.header_size = htole64(sizeof(Header));
        h.arena_size = htole64(size - 24);
        uint32_t table_offset, table_size;
        memcpy(&table_offset, data + 8, 4);
        memcpy(&table_size, data + 12, 4);
        // Aligned, as opening a file demands.
        h.data_hash_table_offset = htole64(sizeof(Header) + (table_offset % (size - 24)) / 8 * 8);
        h.data_hash_table_size = htole64(table_size % 4096);
        h.field_hash_table_offset = h.data_hash_table_offset;
        h.field_hash_table_size = h.data_hash_table_size;
        memcpy(&h.tail_object_offset, data + 16, 8);
        return h;
}

// Sets f up on fd, read-only, as opening it would: its stat, its descriptor in cache, the header mapped.
inline void fuzz_journal_attach(JournalFile *f, MMapCache *cache, int fd) {
        f->fd = fd;
        f->open_flags = O_RDONLY;
        f->path = const_cast<char *>("fuzz.journal");
        assert_se(fstat(f->fd, &f->last_stat) == 0);
        assert_se(mmap_cache_add_fd(cache, f->fd, PROT_READ, &f->cache_fd) >= 0);
        void *m;
        assert_se(mmap_cache_fd_get(f->cache_fd, MMAP_CACHE_CATEGORY_HEADER, true, 0, sizeof(Header), &f->last_stat,
                                    &m) == 0);
        f->header = static_cast<Header *>(m);
}

// Fuzz target for the validation of journal objects: the input is the arena of a file behind a fixed
// header whose flags and hash-table positions come from the input's first bytes. Every object is
// walked by mapping and by pread, its payload decoded and looked up again through the hash table.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "alloc-util.h"
#include "fd-util.h"
#include "journal-fuzz-file.h"
#include "log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        log_set_max_level(LOG_CRIT);
        if (!fuzz_journal_input_fits(size))
                return 0;

        Header h = fuzz_journal_header(data, size);
        OwnedFd fd{memfd_create("fuzz-journal-object", MFD_CLOEXEC)};
        assert_se(fd);
        assert_se(pwrite(fd.get(), &h, sizeof(h), 0) == sizeof(h));
        assert_se(pwrite(fd.get(), data + 24, size - 24, sizeof(h)) == static_cast<ssize_t>(size - 24));

        OwnedMMapCache cache{mmap_cache_new()};
        assert_se(cache);
        JournalFile f;
        fuzz_journal_attach(&f, cache.get(), fd.get());

        uint64_t end = 0;
        (void) journal_file_tail_end_by_mmap(&f, &end);
        (void) journal_file_tail_end_by_pread(&f, &end);

        // Walk the arena object by object; a damaged object ends the walk, as for a reader.
        for (uint64_t p = sizeof(Header); p < sizeof(Header) + size - 24;) {
                Object copy;
                int k = journal_file_read_object_header(&f, OBJECT_UNUSED, p, &copy);
                Object *o = nullptr;
                int r = journal_file_move_to_object(&f, OBJECT_UNUSED, p, &o);
                if (r < 0 || k < 0)
                        break;
                uint64_t sz = le64toh(o->object.size);
                assert_se(sz >= sizeof(ObjectHeader) && p + sz <= static_cast<uint64_t>(f.last_stat.st_size));
                if (o->object.type == OBJECT_DATA) {
                        void *d = nullptr;
                        size_t l = 0;
                        if (journal_file_data_payload(&f, o, p, nullptr, 0, 0, &d, &l) > 0 && l > 0) {
                                // The payload may live in the decoding buffer, which the lookup reuses.
                                void *copy_of = memdup(d, l);
                                assert_se(copy_of);
                                (void) journal_file_find_data_object(&f, copy_of, l, nullptr, nullptr);
                                (void) journal_file_find_field_object(&f, copy_of, l, nullptr, nullptr);
                                free(copy_of);
                        }
                } else if (o->object.type == OBJECT_ENTRY)
                        assert_se(journal_file_entry_n_items(&f, o) > 0);
                else if (o->object.type == OBJECT_ENTRY_ARRAY)
                        assert_se(journal_file_entry_array_n_items(&f, o) > 0);
                p += (sz + 7) / 8 * 8;
        }
        free(f.compress_buffer);
        mmap_cache_fd_free(f.cache_fd);
        return 0;
}

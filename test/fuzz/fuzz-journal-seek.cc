// Fuzz target for seeking in a journal file: the input is laid out as for the object target (flags,
// hash-table position and tail object in its first bytes, then the arena). The file's chain is the
// arena's first entry array, over as many entries as the arena holds. Every entry is stepped to in both
// directions and bisected for by each key, and each data object's first and last entry is fetched.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "fd-util.h"
#include "journal-fuzz-file.h"
#include "log.h"

namespace {

// Each offset found becomes the next starting point. Offset 0 means no position yet, so the first
// step is exempt from the order check. The end of the chain and an error both end the walk
// quietly.
void step_through(JournalFile *f, Direction direction, uint64_t limit) {
        uint64_t p = 0;
        for (uint64_t n = 0; n < limit; n++) {
                uint64_t q = 0;
                if (journal_file_next_entry(f, p, direction, nullptr, &q) <= 0)
                        return;
                // Stepping never stands still or turns back.
                assert_se(p == 0 || (direction == DIRECTION_DOWN ? q > p : q < p));
                p = q;
        }
}

void bisect_around(JournalFile *f, Object *o, uint64_t p) {
        // The keys are copied out before the first lookup because o points into the mapped file
        // and the lookups go on to map other objects.
        uint64_t seqnum = le64toh(o->entry.seqnum), realtime = le64toh(o->entry.realtime),
                 monotonic = le64toh(o->entry.monotonic);
        vx_id128_t boot = o->entry.boot_id;
        // Delta 0 asks for the entry's own key, delta 1 for one just beside it: seqnum 7 is sought
        // as 7 and 8, realtime 500 as 500 and 499. A realtime of 0 wraps to UINT64_MAX, and p + 1
        // lies inside the entry, where no object starts.
        for (Direction d : {DIRECTION_UP, DIRECTION_DOWN})
                for (uint64_t delta : {UINT64_C(0), UINT64_C(1)}) {
                        (void) journal_file_move_to_entry_by_seqnum(f, seqnum + delta, d, nullptr, nullptr);
                        (void) journal_file_move_to_entry_by_realtime(f, realtime - delta, d, nullptr, nullptr);
                        (void) journal_file_move_to_entry_by_offset(f, p + delta, d, nullptr, nullptr);
                        (void) journal_file_move_to_entry_by_monotonic(f, boot, monotonic + delta, d, nullptr, nullptr);
                }
        usec_t from, to;
        (void) journal_file_get_cutoff_monotonic_usec(f, boot, &from, &to);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        log_set_max_level(LOG_CRIT);
        if (!fuzz_journal_input_fits(size))
                return 0;

        Header h = fuzz_journal_header(data, size);
        OwnedFd fd{memfd_create("fuzz-journal-seek", MFD_CLOEXEC)};
        assert_se(fd);
        // The arena goes in first, behind a gap for the header, which is written only once the
        // walk below has filled in its counts and chain. Arena offset p is therefore file offset
        // sizeof(Header) + p.
        assert_se(pwrite(fd.get(), data + 24, size - 24, sizeof(h)) == static_cast<ssize_t>(size - 24));

        // The chain, the counts and the data objects, from a walk of the arena.
        uint64_t n_entries = 0, n_arrays = 0, first_array = 0, data_objects[16], n_data = 0;
        {
                const uint8_t *arena = data + 24;
                for (uint64_t p = 0; p + sizeof(ObjectHeader) <= size - 24;) {
                        ObjectHeader oh;
                        // Copied rather than cast, since the input bytes need not be aligned for
                        // an ObjectHeader.
                        memcpy(&oh, arena + p, sizeof(oh));
                        uint64_t sz = le64toh(oh.size);
                        // A size below the header's could leave p where it is and loop forever.
                        // Comparing with the space left avoids computing p + sz, which a huge size
                        // would overflow.
                        if (sz < sizeof(ObjectHeader) || sz > size - 24 - p)
                                break;
                        // The increment inside the condition counts every entry array, while only
                        // the first sets the chain's start. Data objects past the sixteenth are
                        // passed over.
                        if (oh.type == OBJECT_ENTRY)
                                n_entries++;
                        else if (oh.type == OBJECT_ENTRY_ARRAY && n_arrays++ == 0)
                                first_array = sizeof(Header) + p;
                        else if (oh.type == OBJECT_DATA && n_data < std::size(data_objects))
                                data_objects[n_data++] = sizeof(Header) + p;
                        // Objects start on 8-byte boundaries, so a size of 65 advances p by 72 and
                        // a size of 72 by 72.
                        p += (sz + 7) / 8 * 8;
                }
        }
        h.n_entries = htole64(n_entries);
        h.n_entry_arrays = htole64(n_arrays);
        h.entry_array_offset = htole64(first_array);
        assert_se(pwrite(fd.get(), &h, sizeof(h), 0) == sizeof(h));

        OwnedMMapCache cache{mmap_cache_new()};
        assert_se(cache);
        JournalFile f;
        f.chain_cache = ordered_hashmap_new(&uint64_hash_ops);
        assert_se(f.chain_cache);
        fuzz_journal_attach(&f, cache.get(), fd.get());

        // One step more than there are entries lets a complete walk also ask for what follows the
        // last one, and still bounds the loop.
        step_through(&f, DIRECTION_DOWN, n_entries + 1);
        step_through(&f, DIRECTION_UP, n_entries + 1);
        // The cap bounds the work, as each entry costs sixteen lookups by key plus the cutoff
        // query.
        for (uint64_t i = 0; i < std::min<uint64_t>(n_entries, 64); i++) {
                Object *o = nullptr;
                uint64_t p = 0;
                if (generic_array_get(&f, first_array, i, DIRECTION_DOWN, &o, &p) > 0)
                        bisect_around(&f, o, p);
        }
        for (uint64_t k = 0; k < n_data; k++) {
                Object *d = nullptr;
                if (journal_file_move_to_object(&f, OBJECT_DATA, data_objects[k], &d) < 0)
                        continue;
                for (Direction dir : {DIRECTION_UP, DIRECTION_DOWN}) {
                        uint64_t q = 0;
                        // The entry found here gives q, the key of the bisection by offset below,
                        // so that search is for an entry the data object led to.
                        if (journal_file_move_to_entry_for_data(&f, d, dir, nullptr, &q) <= 0)
                                continue;
                        if (journal_file_move_to_object(&f, OBJECT_DATA, data_objects[k], &d) < 0)
                                break;
                        (void) journal_file_move_to_entry_by_offset_for_data(&f, d, q, dir, nullptr, nullptr);
                        if (journal_file_move_to_object(&f, OBJECT_DATA, data_objects[k], &d) < 0)
                                break;
                        (void) journal_file_move_to_entry_by_monotonic_for_data(&f, d, {}, 0, dir, nullptr, nullptr);
                }
        }
        // The file was put together by hand, so its parts are released by hand too. cache_fd has
        // to go before the return, where the owner of the cache it belongs to is destroyed.
        hashmap_free_free(f.chain_cache);
        free(f.compress_buffer);
        mmap_cache_fd_free(f.cache_fd);
        return 0;
}

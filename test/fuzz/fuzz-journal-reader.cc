// Fuzz target for the journal reader: the input is laid out as for the seek target (flags in its
// first bytes, then the arena; the header's positions are found by walking the arena) and opened as a
// reader's only file.
// The reader steps through it both ways, with and without matches taken from the file's own data
// objects, and seeks to times and cursors of its entries. A damaged file may end in errors or be
// dropped by the reader, never in an abort.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fd-util.h"
#include "journal-fuzz-file.h"
#include "journal-reader.h"
#include "log.h"

namespace {

using OwnedJournal = Owned<vx_journal, vx_journal_close>;

void walk(vx_journal *j, bool down, uint64_t limit, std::vector<uint64_t> *realtimes) {
        for (uint64_t n = 0; n < limit; n++) {
                if ((down ? vx_journal_next(j) : vx_journal_previous(j)) <= 0)
                        return;
                uint64_t t = 0;
                if (realtimes && vx_journal_get_realtime_usec(j, &t) >= 0)
                        realtimes->push_back(t);
                char *c = nullptr;
                if (vx_journal_get_cursor(j, &c) >= 0) {
                        (void) vx_journal_test_cursor(j, c);
                        free(c);
                }
        }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        log_set_max_level(LOG_CRIT);
        if (!fuzz_journal_input_fits(size))
                return 0;

        // The header's positions come from a walk of the arena, so that opening the file checks them.
        Header h = fuzz_journal_header(data, size);
        h.data_hash_table_offset = h.data_hash_table_size = 0;
        h.field_hash_table_offset = h.field_hash_table_size = 0;
        // A linked file: the reader refuses deleted ones.
        char path[] = "/tmp/fuzz-journal-reader-XXXXXX";
        OwnedFd fd{mkostemp(path, O_CLOEXEC)};
        assert_se(fd);
        auto unlink_path = [&] { (void) unlink(path); };
        struct Unlink {
                decltype(unlink_path) &f;
                ~Unlink() { f(); }
        } unlink_at_end{unlink_path};
        assert_se(pwrite(fd.get(), data + 24, size - 24, sizeof(h)) == static_cast<ssize_t>(size - 24));

        // The counts, the chain and up to three plain payloads for matches, from a walk of the arena.
        uint64_t n_objects = 0, n_entries = 0, n_arrays = 0, n_data = 0, n_fields = 0, first_array = 0, last_array = 0,
                 capacity_before_last = 0, last_capacity = 0;
        std::vector<std::string> payloads;
        const uint8_t *arena = data + 24;
        bool compact = le32toh(h.incompatible_flags) & HEADER_INCOMPATIBLE_COMPACT;
        size_t payload_at = compact ? offsetof(DataObject, compact.payload) : offsetof(DataObject, payload);
        for (uint64_t p = 0; p + sizeof(ObjectHeader) <= size - 24;) {
                ObjectHeader oh;
                memcpy(&oh, arena + p, sizeof(oh));
                uint64_t sz = le64toh(oh.size);
                if (sz < sizeof(ObjectHeader) || sz > size - 24 - p)
                        break;
                n_objects++;
                h.tail_object_offset = htole64(sizeof(Header) + p);
                if (oh.type == OBJECT_ENTRY && sz >= offsetof(EntryObject, items)) {
                        // The header names the last entry, as a writer leaves it.
                        EntryObject e;
                        memcpy(&e, arena + p, offsetof(EntryObject, items));
                        if (n_entries++ == 0)
                                h.head_entry_realtime = e.realtime;
                        h.tail_entry_offset = htole64(sizeof(Header) + p);
                        h.tail_entry_seqnum = e.seqnum;
                        h.tail_entry_realtime = e.realtime;
                        h.tail_entry_monotonic = e.monotonic;
                        h.tail_entry_boot_id = e.boot_id;
                } else if (oh.type == OBJECT_DATA_HASH_TABLE && !h.data_hash_table_size) {
                        h.data_hash_table_offset = htole64(sizeof(Header) + p + sizeof(ObjectHeader));
                        h.data_hash_table_size = htole64(sz - sizeof(ObjectHeader));
                } else if (oh.type == OBJECT_FIELD_HASH_TABLE && !h.field_hash_table_size) {
                        h.field_hash_table_offset = htole64(sizeof(Header) + p + sizeof(ObjectHeader));
                        h.field_hash_table_size = htole64(sz - sizeof(ObjectHeader));
                }
                if (oh.type == OBJECT_ENTRY_ARRAY) {
                        if (n_arrays++ == 0)
                                first_array = sizeof(Header) + p;
                        last_array = sizeof(Header) + p;
                        capacity_before_last += last_capacity;
                        last_capacity = (sz - offsetof(EntryArrayObject, items)) / (compact ? 4 : 8);
                } else if (oh.type == OBJECT_FIELD)
                        n_fields++;
                else if (oh.type == OBJECT_DATA) {
                        n_data++;
                        if (payloads.size() < 3 && !(oh.flags & _OBJECT_COMPRESSED_MASK) && sz > payload_at)
                                payloads.emplace_back(reinterpret_cast<const char *>(arena + p + payload_at),
                                                      std::min<uint64_t>(sz - payload_at, 64));
                }
                p += (sz + 7) / 8 * 8;
        }
        h.n_objects = htole64(n_objects);
        h.n_entries = htole64(n_entries);
        h.n_data = htole64(n_data);
        h.n_fields = htole64(n_fields);
        h.n_entry_arrays = htole64(n_arrays);
        h.entry_array_offset = htole64(first_array);
        if (last_array != 0 && last_array <= UINT32_MAX) {
                h.tail_entry_array_offset = htole32(static_cast<uint32_t>(last_array));
                uint64_t used = n_entries > capacity_before_last ? n_entries - capacity_before_last : 1;
                h.tail_entry_array_n_entries = htole32(static_cast<uint32_t>(std::min(used, last_capacity)));
        }
        assert_se(pwrite(fd.get(), &h, sizeof(h), 0) == sizeof(h));

        OwnedJournal j;
        int fds[] = {fd.get()};
        if (vx_journal_open_files_fd(j.put(), fds, 1, 0) < 0)
                return 0;
        fd.release();

        uint64_t limit = n_entries + 2;
        std::vector<uint64_t> realtimes;
        walk(j.get(), true, limit, &realtimes);
        walk(j.get(), false, limit, nullptr);

        // Matches from the file's own payloads: the first two as they come, then an alternative.
        for (size_t i = 0; i < payloads.size(); i++) {
                if (i == 2)
                        (void) vx_journal_add_disjunction(j.get());
                (void) vx_journal_add_match(j.get(), payloads[i].data(), payloads[i].size());
        }
        for (bool down : {true, false}) {
                (void) (down ? vx_journal_seek_head(j.get()) : vx_journal_seek_tail(j.get()));
                walk(j.get(), down, limit, nullptr);
        }
        for (uint64_t t :
             std::vector<uint64_t>(realtimes.begin(), realtimes.begin() + std::min<size_t>(realtimes.size(), 4))) {
                (void) vx_journal_seek_realtime_usec(j.get(), t);
                walk(j.get(), true, 2, nullptr);
                (void) vx_journal_seek_realtime_usec(j.get(), t);
                walk(j.get(), false, 2, nullptr);
        }
        (void) vx_journal_seek_monotonic_usec(j.get(), {}, 0);
        walk(j.get(), true, 2, nullptr);
        return 0;
}

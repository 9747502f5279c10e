// Journal files written by the library for a test: created in a scratch directory with the features
// new files get from the environment, which the library reads once per process, so every body runs in
// a forked child with its own environment.
#pragma once

#include <fcntl.h>
#include <sys/uio.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "environment.h"
#include "journal-file.h"
#include "sandbox.h"
#include "temp-dir.h"

namespace vxtest {

// The three feature variables; NULL leaves one unset (its default: zstd, keyed hash, compact).
struct JournalFeatures {
        const char *compress = nullptr, *keyed_hash = nullptr, *compact = nullptr;
};

inline void with_journal_features(const JournalFeatures &features, const std::function<void()> &body) {
        run_in_child([&] {
                set_environment({"VEXMORA_JOURNAL_COMPRESS", "VEXMORA_JOURNAL_KEYED_HASH", "VEXMORA_JOURNAL_COMPACT"},
                                {{"VEXMORA_JOURNAL_COMPRESS", features.compress},
                                 {"VEXMORA_JOURNAL_KEYED_HASH", features.keyed_hash},
                                 {"VEXMORA_JOURNAL_COMPACT", features.compact}});
                body();
        });
}

// A new writable file dir/name.journal on its own cache; f is NULL when opening failed (result in r).
struct NewJournal {
        TempDir dir{"journal"};
        OwnedMMapCache cache{mmap_cache_new()};
        OwnedJournalFile f;
        std::string path;
        int r = 0;

        explicit NewJournal(JournalMetrics *metrics = nullptr, JournalFileFlags flags = JOURNAL_COMPRESS,
                            const std::string &name = "test") {
                path = dir / (name + ".journal");
                r = journal_file_open(-EBADF, path.c_str(), O_RDWR | O_CREAT, flags, 0644, UINT64_MAX, metrics,
                                      cache.get(), nullptr, f.put());
                EXPECT_EQ(r, 0);
        }

        // Appends one entry at the given times with the payloads; returns the result.
        int append(const std::vector<std::string_view> &payloads, const DualTimestamp *ts = nullptr,
                   const vx_id128_t *boot_id = nullptr, uint64_t *seqnum = nullptr, vx_id128_t *seqnum_id = nullptr,
                   uint64_t *ret_offset = nullptr) {
                std::vector<iovec> iov;
                for (std::string_view p : payloads)
                        iov.push_back({const_cast<char *>(p.data()), p.size()});
                return journal_file_append_entry(f.get(), ts, boot_id, iov.data(), iov.size(), seqnum, seqnum_id,
                                                 nullptr, ret_offset);
        }
};

} // namespace vxtest

// Opening and creating journal files: refused open modes and names, the features new files take from
// the environment, hash-table sizes from the metrics, files that are refused and left untouched, and
// failed creations that leave no file behind.
#include <errno.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "fd-util.h"
#include "files.h"
#include "journal-writer.h"

namespace {

using vxtest::JournalFeatures;
using vxtest::NewJournal;
using vxtest::with_journal_features;

// Opens by path: the -EBADF descriptor makes journal_file_open go by the name instead. Its result
// comes back unchanged, so that the tests can compare it with an exact negative errno.
int open_path(const std::string &path, int flags, MMapCache *cache, OwnedJournalFile *ret,
              JournalMetrics *metrics = nullptr) {
        return journal_file_open(-EBADF, path.c_str(), flags, JOURNAL_COMPRESS, 0644, UINT64_MAX, metrics, cache,
                                 nullptr, ret->put());
}

TEST(JournalOpen, RefusedModesAndNames) {
        vxtest::TempDir dir("journal-open");
        OwnedMMapCache cache{mmap_cache_new()};
        struct Row {
                const char *name;
                int flags, r;
        };
        // On Linux O_RDWR | O_WRONLY is 2 | 1 = 3, which is none of the three access modes.
        // Creation wants O_RDWR and a name that ends in ".journal", so a trailing "~" is refused
        // like ".log". The last row has a good name and mode, and its error comes from the absent
        // file.
        const Row rows[] = {
                {"a.journal", O_WRONLY | O_CREAT, -EINVAL}, {"b.journal", O_RDWR | O_WRONLY | O_CREAT, -EINVAL},
                {"c.journal", O_RDONLY | O_CREAT, -EINVAL}, {"d.log", O_RDWR | O_CREAT, -EINVAL},
                {"e.journal~", O_RDWR | O_CREAT, -EINVAL},  {"missing.journal", O_RDONLY, -ENOENT},
        };
        for (const Row &row : rows) {
                OwnedJournalFile f;
                EXPECT_EQ(open_path(dir / row.name, row.flags, cache.get(), &f), row.r) << row.name;
                EXPECT_FALSE(f);
                // The return code alone would not show a file that was made first and refused
                // afterwards, so the name is looked up as well.
                EXPECT_NE(access((dir / row.name).c_str(), F_OK), 0) << row.name;
        }
}

struct FlagsCase {
        JournalFeatures features;
        JournalFileFlags flags;
        uint32_t incompatible;
};

TEST(JournalOpen, FeaturesFromEnvironment) {
        constexpr uint32_t KEYED = HEADER_INCOMPATIBLE_KEYED_HASH, COMPACT = HEADER_INCOMPATIBLE_COMPACT;
        // A null feature keeps its default: ZSTD, keyed hash, compact. "0" and "NONE" turn
        // compression off, but lower-case "xz" is not recognised and ends in ZSTD like an unset
        // value, and "garbage" leaves the keyed hash on. Without JOURNAL_COMPRESS no compression
        // bit appears.
        const FlagsCase cases[] = {
                {{}, JOURNAL_COMPRESS, HEADER_INCOMPATIBLE_COMPRESSED_ZSTD | KEYED | COMPACT},
                {{}, JournalFileFlags{}, KEYED | COMPACT},
                {{"LZ4", nullptr, nullptr}, JOURNAL_COMPRESS, HEADER_INCOMPATIBLE_COMPRESSED_LZ4 | KEYED | COMPACT},
                {{"XZ", "no", "no"}, JOURNAL_COMPRESS, HEADER_INCOMPATIBLE_COMPRESSED_XZ},
                {{"0", nullptr, nullptr}, JOURNAL_COMPRESS, KEYED | COMPACT},
                {{"xz", nullptr, nullptr}, JOURNAL_COMPRESS, HEADER_INCOMPATIBLE_COMPRESSED_ZSTD | KEYED | COMPACT},
                {{"NONE", "garbage", "1"}, JOURNAL_COMPRESS, KEYED | COMPACT},
        };
        for (const FlagsCase &c : cases)
                with_journal_features(c.features, [&] {
                        NewJournal j(nullptr, c.flags);
                        ASSERT_TRUE(j.f);
                        EXPECT_EQ(le32toh(j.f->header->incompatible_flags), c.incompatible)
                                << (c.features.compress ? c.features.compress : "(unset)");
                        EXPECT_EQ(le32toh(j.f->header->compatible_flags), HEADER_COMPATIBLE_TAIL_ENTRY_BOOT_ID);
                        EXPECT_EQ(j.f->header->state, STATE_ONLINE);
                        // These journals start their own sequence of numbers, so the sequence
                        // carries the file's own ID.
                        EXPECT_TRUE(vx_id128_equal(j.f->header->seqnum_id, j.f->header->file_id));
                });
}

TEST(JournalOpen, DataHashTableFromMaximumSize) {
        with_journal_features({}, [] {
                struct Row {
                        bool metrics;
                        uint64_t max_size, buckets;
                };
                // 233016 is one bucket per 576 bytes of the maximum size: 134217728 / 576 =
                // 233016.9, rounded down. The same ratio would give 1820 for 1 MiB, so that row
                // shows the floor of 2047, which also holds without metrics.
                const Row rows[] = {
                        {false, 0, 2047},
                        {true, 128 * 1024 * 1024, 233016},
                        {true, 1024 * 1024, 2047},
                };
                for (const Row &row : rows) {
                        JournalMetrics m = {row.max_size, UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX};
                        NewJournal j(row.metrics ? &m : nullptr);
                        ASSERT_TRUE(j.f);
                        // The header stores table sizes in bytes, at 16 bytes a bucket: 2047
                        // buckets are 32752.
                        EXPECT_EQ(le64toh(j.f->header->data_hash_table_size), row.buckets * 16) << row.max_size;
                        EXPECT_EQ(le64toh(j.f->header->field_hash_table_size), 1023U * 16);
                        // The two hash tables are themselves objects, so a file without entries
                        // already counts two.
                        EXPECT_EQ(le64toh(j.f->header->n_objects), 2U);
                }
        });
}

TEST(JournalOpen, OnlineFileRefusedUntouched) {
        with_journal_features({}, [] {
                NewJournal j;
                ASSERT_TRUE(j.f);
                ASSERT_EQ(j.append({"MESSAGE=x"}), 0);
                // The writer is gone without taking its file offline.
                j.f.reset();
                // Taken after the writer is gone, so that a later difference can come only from
                // the open below.
                std::string before = vxtest::read_file(j.path);
                OwnedJournalFile f;
                EXPECT_EQ(open_path(j.path, O_RDWR | O_CREAT, j.cache.get(), &f), -EBUSY);
                EXPECT_EQ(vxtest::read_file(j.path), before);
                // Reading changes nothing in the file, so the online state that blocks a writer
                // does not block a reader.
                EXPECT_EQ(open_path(j.path, O_RDONLY, j.cache.get(), &f), 0);
        });
}

TEST(JournalOpen, EmptyDescriptor) {
        with_journal_features({}, [] {
                vxtest::TempDir dir("journal-open");
                std::string path = dir / "fd.journal";
                OwnedFd fd{open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)};
                ASSERT_TRUE(fd);
                OwnedMMapCache cache{mmap_cache_new()};
                OwnedJournalFile f;
                // Opened for reading, an empty file can't be given a header, so the lack of data
                // is an error.
                ASSERT_EQ(journal_file_open(fd.get(), nullptr, O_RDONLY, JournalFileFlags{}, 0, UINT64_MAX, nullptr,
                                            cache.get(), nullptr, f.put()),
                          -ENODATA);
                // Refused, the caller's descriptor stays the caller's and open.
                EXPECT_GE(fcntl(fd.get(), F_GETFD), 0);
                // The same empty file becomes a journal once writing is allowed. The release below
                // has to wait for this success: before it the descriptor is still the test's to
                // close, after it two owners would close it.
                ASSERT_EQ(journal_file_open(fd.get(), nullptr, O_RDWR, JOURNAL_COMPRESS, 0, UINT64_MAX, nullptr,
                                            cache.get(), nullptr, f.put()),
                          0);
                (void) fd.release(); // owned by the file now
                EXPECT_EQ(le64toh(f->header->n_objects), 2U);
                EXPECT_EQ(f->header->state, STATE_ONLINE);
        });
}

// A creation that fails after the file exists removes it: here the file system has no room for the
// hash tables.
TEST(JournalOpen, FailedCreationLeavesNoFile) {
        vxtest::run_in_private_tmp([] {
                ASSERT_EQ(mkdir("/tmp/small", 0755), 0);
                // 64 KiB leaves room to create the name but not to allocate the journal, so the
                // failure comes after the file exists.
                ASSERT_EQ(mount("tmpfs", "/tmp/small", "tmpfs", 0, "size=64k"), 0);
                OwnedMMapCache cache{mmap_cache_new()};
                OwnedJournalFile f;
                int r = open_path("/tmp/small/full.journal", O_RDWR | O_CREAT, cache.get(), &f);
                EXPECT_EQ(r, -ENOSPC);
                EXPECT_NE(access("/tmp/small/full.journal", F_OK), 0);
        });
}

} // namespace

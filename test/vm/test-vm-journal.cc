// The journal reader after the kernel's inotify queue overflowed. Forcing the overflow takes a lower
// fs.inotify.max_queued_events, which holds for the whole machine, so it is done in the guest.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <set>
#include <string>

#include "fd-util.h"
#include "files.h"
#include "journal-reader.h"
#include "temp-dir.h"

namespace {

using OwnedJournal = Owned<vx_journal, vx_journal_close>;

void make_journal(const std::string &path) {
        OwnedMMapCache cache{mmap_cache_new()};
        OwnedJournalFile f;
        ASSERT_EQ(journal_file_open(-EBADF, path.c_str(), O_RDWR | O_CREAT, JOURNAL_COMPRESS, 0644, UINT64_MAX, nullptr,
                                    cache.get(), nullptr, f.put()),
                  0);
        std::string m = "MESSAGE=x";
        iovec iov = {m.data(), m.size()};
        ASSERT_EQ(journal_file_append_entry(f.get(), nullptr, nullptr, &iov, 1, nullptr, nullptr, nullptr, nullptr), 0);
}

void set_sysctl(const char *path, const std::string &value) {
        OwnedFd fd{open(path, O_WRONLY | O_CLOEXEC)};
        ASSERT_TRUE(fd) << strerror(errno);
        ASSERT_EQ(write(fd.get(), value.data(), value.size()), ssize_t(value.size())) << strerror(errno);
}

std::set<std::string> file_paths(vx_journal *j) {
        std::set<std::string> out;
        for (auto [path, f] : hashmap_entries<const char *, JournalFile *>(j->files))
                out.insert(path);
        return out;
}

TEST(VmJournal, QueueOverflowDropsOnlyVanishedFiles) {
        const char *limit = "/proc/sys/fs/inotify/max_queued_events";
        std::string old = vxtest::read_file(limit);
        // A new inotify descriptor takes the limit in force when it is made.
        ASSERT_NO_FATAL_FAILURE(set_sysctl(limit, "8\n"));

        vxtest::TempDir dir("journal");
        const std::string a = dir / "a.journal", b = dir / "b.journal";
        make_journal(a);
        make_journal(b);
        OwnedJournal directory, files;
        ASSERT_EQ(vx_journal_open_directory(directory.put(), dir.path().c_str(), 0), 0);
        const char *paths[] = {a.c_str(), b.c_str(), nullptr};
        ASSERT_EQ(vx_journal_open_files(files.put(), paths, 0), 0);
        for (vx_journal *j : {directory.get(), files.get()})
                ASSERT_GE(vx_journal_get_fd(j), 0);

        // More events than the queue holds, then b goes: its deletion is lost in the overflow.
        for (int i = 0; i < 32; i++)
                vxtest::write_file(dir / ("noise-" + std::to_string(i)), "x");
        ASSERT_EQ(unlink(b.c_str()), 0);

        for (vx_journal *j : {directory.get(), files.get()}) {
                EXPECT_EQ(vx_journal_process(j), VX_JOURNAL_INVALIDATE);
                EXPECT_EQ(file_paths(j), std::set<std::string>{a});
                EXPECT_EQ(j->generation, 1U);
        }
        set_sysctl(limit, old);
}

} // namespace

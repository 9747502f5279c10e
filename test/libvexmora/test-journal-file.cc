// The journal file object over files that an independent python3 writer lays out from the format's
// tables: header checks for reading and writing, the size policy on file systems of known sizes, the
// online state, change notification and the choice of hash.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fd-util.h"
#include "hex.h"
#include "journal-file.h"
#include "log-capture.h"
#include "lookup3.h"
#include "memory-util.h"
#include "sandbox.h"
#include "siphash24.h"
#include "temp-dir.h"

namespace {

constexpr uint64_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;

// The result of the id call is ignored and id starts out zeroed, so a call that stores nothing
// yields a string of zeros. The writer needs this host's id because a header with another one is
// refused for writing, as the "other-host" row of VerifyHeader shows.
std::string machine_id_hex() {
        vx_id128_t id = {};
        (void) vx_id128_get_machine(&id);
        return vxtest::to_hex({id.bytes, sizeof(id.bytes)});
}

// A journal file as journal_file_open() holds it: the descriptor, its stat and the mapped header.
struct OpenedFile {
        JournalFile f;
        // The destructor's body runs before members are destroyed, so this cache is still alive
        // when f.cache_fd is freed there.
        OwnedMMapCache cache{mmap_cache_new()};
        std::string path;
        int open_result = 0;

        // The checks here are EXPECTs, which report a failure but let construction go on. A caller
        // that goes on to use the header has to test f.header itself, as VerifyHeader does.
        OpenedFile(const std::string &p, bool writable) : path(p) {
                f.fd = open(p.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
                EXPECT_GE(f.fd, 0);
                f.open_flags = writable ? O_RDWR : O_RDONLY;
                // f.path borrows the buffer of the member string, so path must not be reassigned
                // or resized while f is in use.
                f.path = path.data();
                // This has to come before the mapping, because f.last_stat is handed to
                // mmap_cache_fd_get() below.
                EXPECT_EQ(journal_file_fstat(&f), 0);
                EXPECT_EQ(mmap_cache_add_fd(cache.get(), f.fd, writable ? PROT_READ | PROT_WRITE : PROT_READ,
                                            &f.cache_fd),
                          1);
                // Starting from null means that a mapping that fails without storing anything
                // leaves f.header null and not indeterminate.
                void *h = nullptr;
                EXPECT_EQ(mmap_cache_fd_get(f.cache_fd, MMAP_CACHE_CATEGORY_HEADER, true, 0, sizeof(Header),
                                            &f.last_stat, &h),
                          0);
                f.header = static_cast<Header *>(h);
        }
        // The cache's handle goes first, while the descriptor it was made from is still open, and
        // the descriptor is closed after that.
        ~OpenedFile() {
                mmap_cache_fd_free(f.cache_fd);
                safe_close(f.fd);
        }
};

// Writes dir/<mutation>.journal for each mutation; returns the first one's path.
std::string write_journal(const vxtest::TempDir &dir, const std::vector<std::string> &mutations) {
        // The names are joined with plain spaces and no quoting, so a mutation must be a single
        // word. The list must not be empty, since front() on an empty vector is undefined.
        std::string cmd = "python3 " VX_TEST_JOURNAL_HEADER " " + dir.path() + " " + machine_id_hex();
        for (const std::string &m : mutations)
                cmd += " " + m;
        vxtest::run_command(cmd);
        return dir / (mutations.front() + ".journal");
}

// Both results are 0 or a negative errno: read for a file opened O_RDONLY, write for the same file
// opened O_RDWR.
struct HeaderCase {
        const char *mutation;
        int read, write;
};

TEST(JournalFile, VerifyHeader) {
        // Rows with the same error twice are files nobody may use; rows with 0 for reading and an
        // error for writing can be read but not appended to. The header sizes 207 and 208 sit on
        // either side of the smallest one readers accept. "sealed-short" differs in both columns
        // because for writing the unsupported flag is reported ahead of the short header.
        const HeaderCase cases[] = {
                {"valid", 0, 0},
                {"signature", -EBADMSG, -EBADMSG},
                {"incompatible-unknown", -EPROTONOSUPPORT, -EPROTONOSUPPORT},
                {"sealed", 0, -EPROTONOSUPPORT},
                {"sealed-continuous", 0, -EPROTONOSUPPORT},
                {"compatible-unknown", 0, -EPROTONOSUPPORT},
                {"state-3", -EBADMSG, -EBADMSG},
                {"header-207", -EBADMSG, -EBADMSG},
                {"header-208", 0, -EPROTONOSUPPORT},
                {"header-264", 0, -EPROTONOSUPPORT},
                {"no-tail-boot-id-flag", 0, -EPROTONOSUPPORT},
                {"sealed-short", -EBADMSG, -EPROTONOSUPPORT},
                {"arena-beyond-file", -ENODATA, -ENODATA},
                {"arena-overflow", -ENODATA, -ENODATA},
                {"tail-object-unaligned", -ENODATA, -ENODATA},
                {"tail-object-at-end", -ENODATA, -ENODATA},
                {"data-table-size-only", -ENODATA, -ENODATA},
                {"data-table-past-tail", -ENODATA, -ENODATA},
                {"field-table-at-16", -ENODATA, -ENODATA},
                {"field-table-too-big", -ENODATA, -ENODATA},
                {"entry-array-unaligned", -ENODATA, -ENODATA},
                {"tail-array-without-chain", -ENODATA, -ENODATA},
                {"tail-array-missing", -ENODATA, -ENODATA},
                {"tail-array-count-missing", -ENODATA, -ENODATA},
                {"tail-array-overfull", -ENODATA, -ENODATA},
                {"tail-entry", 0, 0},
                {"tail-entry-without-boot-id", -ENODATA, -ENODATA},
                {"tail-entry-bad-realtime", -ENODATA, -ENODATA},
                {"tail-entry-bad-monotonic", -ENODATA, -ENODATA},
                {"no-entry-but-time", -ENODATA, -ENODATA},
                {"no-entry-but-boot-id", -ENODATA, -ENODATA},
                {"too-many-objects", -ENODATA, -ENODATA},
                {"entries-above-objects", -ENODATA, -ENODATA},
                {"data-above-objects", -ENODATA, -ENODATA},
                {"entry-arrays-above-objects", -ENODATA, -ENODATA},
                {"other-host", 0, -EHOSTDOWN},
                {"archived", 0, -ESHUTDOWN},
                {"online", 0, -EBUSY},
                {"no-data-table", 0, -EBADMSG},
        };
        vxtest::TempDir dir("test-journal-file");
        std::vector<std::string> mutations;
        for (const HeaderCase &c : cases)
                mutations.push_back(c.mutation);
        // One run of the writer lays out the files of all rows, so the loop below only opens them.
        write_journal(dir, mutations);
        for (const HeaderCase &c : cases) {
                SCOPED_TRACE(c.mutation);
                std::string path = dir / (std::string(c.mutation) + ".journal");
                // Each mode gets its own descriptor, stat and mapping, so nothing held in the
                // reading pass carries over into the writing pass.
                for (bool writable : {false, true}) {
                        OpenedFile o(path, writable);
                        ASSERT_TRUE(o.f.header);
                        EXPECT_EQ(journal_file_verify_header(&o.f), writable ? c.write : c.read)
                                << (writable ? "writing" : "reading");
                }
        }
}

// The member compatible is passed on to warn_wrong_flags() and selects which of the header's two
// flag words is examined.
struct FlagsCase {
        const char *mutation;
        bool compatible;
        std::string message; // after "Journal file <path> "
};

TEST(JournalFile, WrongFlagsAreNamed) {
        // One flag that is known but not built in gives "flag", two give "flags" with a comma
        // between the names. Bits without a name are printed as a hexadecimal mask: 0x8 is bit 3
        // and 0x20 is bit 5. The sealed rows hold for a library built without sealing.
        const FlagsCase cases[] = {
                {"sealed", true, "uses compatible flag sealed disabled at compilation time."},
                {"sealed-continuous", true, "uses compatible flag sealed-continuous disabled at compilation time."},
                {"sealed-both", true, "uses compatible flags sealed, sealed-continuous disabled at compilation time."},
                {"compatible-unknown", true, "has unknown compatible flags 0x8"},
                {"incompatible-unknown", false, "has unknown incompatible flags 0x20"},
        };
        vxtest::TempDir dir("test-journal-file");
        std::vector<std::string> mutations = {"valid"};
        for (const FlagsCase &c : cases)
                mutations.push_back(c.mutation);
        write_journal(dir, mutations);
        {
                // A file with supported flags only must give false for both flag words, or the
                // warnings below would prove nothing.
                OpenedFile o(dir / "valid.journal", true);
                EXPECT_FALSE(warn_wrong_flags(&o.f, false));
                EXPECT_FALSE(warn_wrong_flags(&o.f, true));
        }
        for (const FlagsCase &c : cases) {
                SCOPED_TRACE(c.mutation);
                OpenedFile o(dir / (std::string(c.mutation) + ".journal"), true);
                bool r = false;
                // The result is carried out of the lambda through r, so that the return value and
                // the log come from one and the same call.
                std::string log = vxtest::capture_log([&] { r = warn_wrong_flags(&o.f, c.compatible); });
                EXPECT_TRUE(r);
                EXPECT_LOGGED(log, "Journal file " + o.path + " " + c.message);
        }
}

TEST(JournalFile, HashTableValidity) {
        // offset, size, header size, arena size, tail object offset
        EXPECT_TRUE(hash_table_is_valid(0, 0, 272, 4096, 272));
        // Offset and size must be both zero, which means no table, or both set; this row and the
        // next each set just one of them.
        EXPECT_FALSE(hash_table_is_valid(0, 16, 272, 4096, 272));
        EXPECT_FALSE(hash_table_is_valid(288, 0, 272, 4096, 272));
        // The offset names the table's items, which follow the 16-byte object header: 288 - 16 =
        // 272, the first byte after the file header. Counted from 272, a size of 4096 just fills
        // the arena, and 4097 in the next row is one byte too many.
        EXPECT_TRUE(hash_table_is_valid(288, 4096, 272, 4096, 272));
        EXPECT_FALSE(hash_table_is_valid(288, 4097, 272, 4096, 272));
        // Even with a header size of 0 this is refused: 16 - 16 would put the table's object at
        // offset 0, which stands for no object.
        EXPECT_FALSE(hash_table_is_valid(16, 16, 0, 4096, 272));
        // 292 - 16 = 276 lies before the tail object at 280 but is not a multiple of 8, so
        // alignment alone decides this row.
        EXPECT_FALSE(hash_table_is_valid(292, 16, 272, 4096, 280));
}

// The values in given and want run in the order max_size, min_size, max_use, min_use, keep_free,
// n_max_files.
struct MetricsCase {
        const char *name;
        const char *fs_size;
        bool compact;
        JournalMetrics given, want;
};

// This value asks for a default to be worked out. It differs from 0, which the "no limits" row
// shows being kept as it is, apart from min_size.
constexpr uint64_t AUTO = UINT64_MAX;

TEST(JournalFile, DefaultMetrics) {
        // The 1 GiB row depends on the page size: 10 % is 107374182.4 bytes, and rounding up to
        // 4096 gives 26215 pages or 107376640 bytes.
        if (page_size() != 4096)
                GTEST_SKIP() << "the expected sizes are for 4 KiB pages";
        // On 100 GiB the shares of 10 % and 5 % both exceed 4 GiB and are cut to it. Given limits
        // are adjusted to fit each other: max_size is at least 512 KiB, max_use at least twice
        // max_size, and min_size at most max_size. With max_size at 1 MiB, a max_use of 1536 KiB
        // becomes 2 MiB, while min_use stays at 1536 KiB, the value before that raise. A compact
        // file ends below 4 GiB, so 8 GiB becomes 4294967295 and max_use twice that.
        const MetricsCase cases[] = {
                {"100 GiB, automatic",
                 "100g",
                 false,
                 {AUTO, AUTO, AUTO, AUTO, AUTO, AUTO},
                 {128 * MiB, 512 * KiB, 4 * GiB, 16 * MiB, 4 * GiB, 100}},
                {"1 GiB, automatic",
                 "1g",
                 false,
                 {AUTO, AUTO, AUTO, AUTO, AUTO, AUTO},
                 // 10 % and 5 % rounded up to pages, and an eighth of the former rounded up
                 {13422592, 512 * KiB, 107376640, 16 * MiB, 53690368, 100}},
                {"small max_size",
                 "100g",
                 false,
                 {100 * KiB, AUTO, AUTO, AUTO, AUTO, AUTO},
                 {512 * KiB, 512 * KiB, 4 * GiB, 16 * MiB, 4 * GiB, 100}},
                {"small max_use",
                 "100g",
                 false,
                 {AUTO, AUTO, 800 * KiB, AUTO, AUTO, AUTO},
                 {512 * KiB, 512 * KiB, MiB, MiB, 4 * GiB, 100}},
                {"max_use below twice max_size",
                 "100g",
                 false,
                 {MiB, AUTO, 1536 * KiB, AUTO, AUTO, AUTO},
                 {MiB, 512 * KiB, 2 * MiB, 1536 * KiB, 4 * GiB, 100}},
                {"compact",
                 "100g",
                 true,
                 {8 * GiB, AUTO, AUTO, AUTO, AUTO, AUTO},
                 {4294967295, 512 * KiB, 8589934590, 16 * MiB, 4 * GiB, 100}},
                {"no limits", "100g", false, {0, 0, 0, 0, 0, 0}, {0, 512 * KiB, 0, 0, 0, 0}},
                {"min_size above max_size",
                 "100g",
                 false,
                 {MiB, 3 * MiB, AUTO, AUTO, AUTO, 5},
                 {MiB, MiB, 4 * GiB, 16 * MiB, 4 * GiB, 5}},
        };
        // Mounting needs privileges and would cover the real /tmp, so the cases run inside the
        // sandbox.
        vxtest::run_in_sandbox({.pid_ns = false}, [&](vxtest::Sandbox &) {
                for (const MetricsCase &c : cases) {
                        SCOPED_TRACE(c.name);
                        // The size option fixes the capacity the file system reports. Without this
                        // mount the figures would depend on whatever lies at /tmp, hence the
                        // ASSERT.
                        ASSERT_EQ(mount("tmpfs", "/tmp", "tmpfs", 0, (std::string("size=") + c.fs_size).c_str()), 0);
                        JournalMetrics m = c.given;
                        {
                                // The inner scope closes the descriptor before umount(), which
                                // fails with EBUSY while a directory on the mount is open.
                                OwnedFd fd{open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
                                journal_default_metrics(&m, fd.get(), c.compact);
                        }
                        EXPECT_EQ(m.max_size, c.want.max_size);
                        EXPECT_EQ(m.min_size, c.want.min_size);
                        EXPECT_EQ(m.max_use, c.want.max_use);
                        EXPECT_EQ(m.min_use, c.want.min_use);
                        EXPECT_EQ(m.keep_free, c.want.keep_free);
                        EXPECT_EQ(m.n_max_files, c.want.n_max_files);
                        ASSERT_EQ(umount("/tmp"), 0);
                }
        });

        JournalMetrics m = {};
        journal_reset_metrics(&m);
        // The bitwise AND is all ones only if each of the six fields is. As m was zeroed before, a
        // field that the reset skipped would turn the result into 0.
        EXPECT_EQ(m.max_size & m.min_size & m.max_use & m.min_use & m.keep_free & m.n_max_files, AUTO);
}

// Reads the state byte through a descriptor of its own and not through the mapping, so it shows
// what another opener of the file would see. If the read fails, 0xff is returned, which cannot
// pass for STATE_ONLINE.
uint8_t state_on_disk(const std::string &path) {
        OwnedFd fd{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
        uint8_t s = 0xff;
        EXPECT_EQ(pread(fd.get(), &s, 1, offsetof(Header, state)), 1);
        return s;
}

TEST(JournalFile, SetOnline) {
        vxtest::TempDir dir("test-journal-file");
        std::string valid = write_journal(dir, {"valid"});
        {
                OpenedFile o(valid, false);
                EXPECT_EQ(journal_file_set_online(&o.f), -EPERM);
        }
        {
                OpenedFile o(valid, true);
                EXPECT_EQ(journal_file_set_online(&o.f), 0);
                EXPECT_EQ(state_on_disk(valid), STATE_ONLINE);
                // A repeated call on a file that is already online succeeds and leaves the state
                // alone.
                EXPECT_EQ(journal_file_set_online(&o.f), 0);
                EXPECT_EQ(state_on_disk(valid), STATE_ONLINE);
        }
        {
                // A worker that has finished is joined first.
                OpenedFile o(write_journal(dir, {"valid"}), true);
                // A real thread is needed, since going online joins offline_thread, and joining a
                // handle that pthread_create() never filled in is undefined.
                ASSERT_EQ(pthread_create(
                                  &o.f.offline_thread, nullptr, [](void *) -> void * { return nullptr; }, nullptr),
                          0);
                // The thread does nothing to f, so the test sets the state that a finished worker
                // would have left.
                o.f.offline_state = OFFLINE_DONE;
                EXPECT_EQ(journal_file_set_online(&o.f), 0);
                EXPECT_EQ(o.f.offline_state.load(), OFFLINE_JOINED);
                // One still syncing is cancelled, not waited for.
                o.f.offline_state = OFFLINE_SYNCING;
                // The handle was already joined above, so this call must only switch the state and
                // must not join a second time.
                EXPECT_EQ(journal_file_set_online(&o.f), 0);
                EXPECT_EQ(o.f.offline_state.load(), OFFLINE_CANCEL);
        }
        {
                OpenedFile o(write_journal(dir, {"archived"}), true);
                EXPECT_EQ(journal_file_set_online(&o.f), -EINVAL);
        }
        {
                OpenedFile o(write_journal(dir, {"valid"}), true);
                // Clearing the pointer loses no mapping, because the destructor releases it
                // through f.cache_fd.
                o.f.header = nullptr;
                EXPECT_EQ(journal_file_set_online(&o.f), -EINVAL);
        }
}

TEST(JournalFile, FstatRefusesDeletedFiles) {
        vxtest::TempDir dir("test-journal-file");
        std::string path = write_journal(dir, {"valid"});
        JournalFile f;
        OwnedFd fd{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
        // f only borrows the number; the OwnedFd closes it.
        f.fd = fd.get();
        EXPECT_EQ(journal_file_fstat(&f), 0);
        EXPECT_EQ(f.last_stat.st_size, 65536);
        EXPECT_GT(f.last_stat_usec, 0U);
        // An open descriptor keeps the inode alive, so fstat() itself still succeeds after the
        // unlink; the link count of 0 is what tells a deleted file apart.
        ASSERT_EQ(unlink(path.c_str()), 0);
        EXPECT_EQ(journal_file_fstat(&f), -EIDRM);
        OwnedFd d{open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
        f.fd = d.get();
        EXPECT_EQ(journal_file_fstat(&f), -EISDIR);
}

// Takes whatever is queued, up to the buffer size, and looks at the first event only. A call
// therefore also empties the queue for the next one, which the test below relies on. With nothing
// queued the nonblocking read returns -1 and the result is false.
bool modified(int inotify_fd) {
        alignas(struct inotify_event) char buf[4096];
        ssize_t n = read(inotify_fd, buf, sizeof(buf));
        // Without the cast, the -1 of a failed read would be converted to a huge unsigned number
        // and pass this check.
        if (n < static_cast<ssize_t>(sizeof(struct inotify_event)))
                return false;
        return reinterpret_cast<struct inotify_event *>(buf)->mask & IN_MODIFY;
}

TEST(JournalFile, PostChangeIsSeenAsModification) {
        vxtest::TempDir dir("test-journal-file");
        OpenedFile o(write_journal(dir, {"valid"}), true);
        OwnedFd in{inotify_init1(IN_NONBLOCK | IN_CLOEXEC)};
        ASSERT_GE(inotify_add_watch(in.get(), o.path.c_str(), IN_MODIFY), 0);

        EXPECT_FALSE(modified(in.get()));
        // Writes through a shared mapping raise no inotify event, so watchers depend on this call
        // to learn of new entries.
        journal_file_post_change(&o.f);
        EXPECT_TRUE(modified(in.get()));
        struct stat st;
        ASSERT_EQ(fstat(o.f.fd, &st), 0);
        // The notification must leave the length as it was, here the 65536 bytes the writer gave
        // the file.
        EXPECT_EQ(st.st_size, 65536);

        // Through the timer, armed once.
        OwnedEvent e;
        ASSERT_EQ(vx_event_new(e.put()), 0);
        // The first call returns 1 for a timer that was set up; a second one on the same file is
        // refused and leaves the first timer in place.
        EXPECT_EQ(journal_file_enable_post_change_timer(&o.f, e.get(), 1000), 1);
        EXPECT_EQ(journal_file_enable_post_change_timer(&o.f, e.get(), 1000), -EINVAL);
        EXPECT_EQ(o.f.post_change_timer_period, 1000U);
        // The timer is armed by hand here, and the run that follows waits without limit until it
        // is dispatched.
        EXPECT_EQ(vx_event_source_set_enabled(o.f.post_change_timer, VX_EVENT_ONESHOT), 0);
        EXPECT_GT(vx_event_run(e.get(), UINT64_MAX), 0);
        EXPECT_TRUE(modified(in.get()));
        // The pointer must be cleared before the next part: with a timer still set, the call on
        // the finishing loop would return -EINVAL as above and not 0.
        o.f.post_change_timer = vx_event_source_unref(o.f.post_change_timer);

        // A loop that is finishing gets none.
        OwnedEvent done;
        ASSERT_EQ(vx_event_new(done.put()), 0);
        ASSERT_EQ(vx_event_exit(done.get(), 0), 0);
        ASSERT_GE(vx_event_run(done.get(), 0), 0);
        EXPECT_EQ(journal_file_enable_post_change_timer(&o.f, done.get(), 1000), 0);
        EXPECT_EQ(o.f.post_change_timer, nullptr);

        // A file object that was never opened has no descriptor to notify through, and the call
        // has to return quietly.
        JournalFile closed;
        journal_file_post_change(&closed);
}

TEST(JournalFile, HashByFlags) {
        vxtest::TempDir dir("test-journal-file");
        OpenedFile keyed(write_journal(dir, {"valid"}), false);
        // The header is copied because this file is mapped for reading only, so its flags cannot
        // be changed in place.
        Header plain_header = *keyed.f.header;
        // Assigning the whole word leaves only the compression flag, which drops the keyed hash
        // and selects lookup3.
        plain_header.incompatible_flags = htole32(HEADER_INCOMPATIBLE_COMPRESSED_ZSTD);
        JournalFile plain;
        // Hashing needs nothing but the header, so this object gets no descriptor and borrows the
        // local copy.
        plain.header = &plain_header;

        const char payload[] = "MESSAGE=hello";
        uint64_t k = journal_file_hash_data(&keyed.f, payload, strlen(payload));
        // The file's own id is the key, so the same payload hashes differently from file to file.
        EXPECT_EQ(k, siphash24(payload, strlen(payload), keyed.f.header->file_id.bytes));
        EXPECT_EQ(journal_file_hash_data(&plain, payload, strlen(payload)), lookup3_hash64(payload, strlen(payload)));
        EXPECT_NE(k, lookup3_hash64(payload, strlen(payload)));
        // With no input, lookup3 returns its initial value 0xdeadbeef in both halves. The null
        // pointer is fine because the length is 0.
        EXPECT_EQ(journal_file_hash_data(&plain, nullptr, 0), UINT64_C(0xdeadbeefdeadbeef));
}

struct FieldCase {
        const char *name;
        bool with_protected, without;
};

TEST(JournalFormat, FieldNamesAndObjectTypes) {
        // These strings must outlive the table, which keeps only their c_str() pointers. 64
        // characters is the longest name accepted.
        const std::string longest(64, 'A'), too_long(65, 'A');
        const FieldCase cases[] = {
                {"_BOOT_ID", true, false}, {"MESSAGE", true, true},       {"A_1", true, true},
                {"1A", false, false},      {"Message", false, false},     {"A-B", false, false},
                {"", false, false},        {longest.c_str(), true, true}, {too_long.c_str(), false, false},
        };
        for (const FieldCase &c : cases) {
                // SIZE_MAX as the length means that the name runs to its terminating NUL.
                EXPECT_EQ(journal_field_valid(c.name, SIZE_MAX, true), c.with_protected) << c.name;
                EXPECT_EQ(journal_field_valid(c.name, SIZE_MAX, false), c.without) << c.name;
        }
        // An explicit length lets a name be checked inside a payload: 7 bytes cover "MESSAGE",
        // while 8 take in the "=", which no name may contain.
        EXPECT_TRUE(journal_field_valid("MESSAGE=x", 7, false));
        EXPECT_FALSE(journal_field_valid("MESSAGE=x", 8, false));

        // The order is that of the ObjectType values, which index this array. A new type needs a
        // name here too, or the loop reads past the end.
        const char *names[] = {"unused",           "data",        "field", "entry", "data hash table",
                               "field hash table", "entry array", "tag"};
        for (int t = 0; t < _OBJECT_TYPE_MAX; t++)
                EXPECT_STREQ(journal_object_type_to_string(static_cast<ObjectType>(t)), names[t]);
        EXPECT_EQ(journal_object_type_to_string(_OBJECT_TYPE_MAX), nullptr);
}

} // namespace

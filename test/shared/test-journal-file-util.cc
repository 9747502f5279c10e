// The writer's life cycle of journal files: the offline transition with a parked worker, hole punching
// at the threshold, closing, archive names, rotation that continues the sequence, the reliable open that
// sets damaged files aside, the rotation test and per-user names.
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "journal-file-util.h"
#include "alloc-util.h"
#include "journal-writer.h"
#include "log-capture.h"
#include "loop-image.h"
#include "missing-peer.h"
#include "sandbox.h"
#include "set.h"

namespace {

using vxtest::NewJournal;

// A fixed boot ID, so that the entries do not depend on the machine the test runs on.
constexpr vx_id128_t BOOT = {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};

// Writes one entry of two fields. The second is the same for each entry, so the file holds a
// single data object for it that many entries share. The string m is a local so that the bytes
// stay valid until the append returns.
int append(NewJournal &j, const std::string &message) {
        std::string m = "MESSAGE=" + message;
        return j.append({m, "PRIORITY=6"}, nullptr, &BOOT);
}

// Sorted because the directory gives its entries in no particular order, while the callers compare
// lists or go by position.
std::vector<std::string> names_in(const std::string &dir) {
        std::vector<std::string> out;
        for (const auto &e : std::filesystem::directory_iterator(dir))
                out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
}

// Parks the offline worker the first time it is about to act on one state, until released.
struct Parking {
        std::mutex m;
        std::condition_variable cv;
        // Has to be set before the worker starts, as the worker compares it without any further
        // signal.
        int32_t park_at = -1;
        // parked tells the test that the worker has stopped, released tells the worker to go on,
        // and used makes the stop a one-time event. None of them is reset, so an object serves one
        // run only.
        bool parked = false, released = false, used = false;
        // Each state the worker reports, in order and with repeats; visits() counts in it.
        std::vector<int32_t> seen;

        // The hook gets no pointer to its owner, so it finds the object through this static. That
        // allows one Parking at a time.
        static Parking *current;
        static void hook(JournalFile *, int32_t state) {
                Parking *p = current;
                std::unique_lock l(p->m);
                // Noted before the decision to stop, so states that are passed straight through
                // are counted as well.
                p->seen.push_back(state);
                // After the first stop a worker that comes back to the same state runs on, which
                // the restart cases need.
                if (p->used || state != p->park_at)
                        return;
                p->used = p->parked = true;
                p->cv.notify_all();
                // Waiting gives up the mutex, so the test can take it to see parked and set
                // released. The condition guards against wakeups without cause and against a
                // release that came first.
                p->cv.wait(l, [p] { return p->released; });
        }
        // Returns once the worker stands in front of the chosen state. It blocks for good if the
        // worker never gets there, so park_at must be a state on its way.
        void wait_parked() {
                std::unique_lock l(m);
                cv.wait(l, [this] { return parked; });
        }
        void release() {
                std::lock_guard l(m);
                released = true;
                cv.notify_all();
        }
        size_t visits(int32_t state) {
                // The worker may still be adding to the vector, hence the lock for reading too.
                std::lock_guard l(m);
                return std::count(seen.begin(), seen.end(), state);
        }
        // Installing the hook here means the object has to exist before the worker is started;
        // states passed earlier would be missing.
        Parking() {
                current = this;
                journal_file_offline_hook = hook;
        }
        // Only takes the hook away and does not wait. A worker still inside it would use a dead
        // object, so it has to be joined before this runs.
        ~Parking() { journal_file_offline_hook = nullptr; }
};
Parking *Parking::current = nullptr;

enum Action { SET_ONLINE, SET_OFFLINE };

// Stops the worker at a known state, lets another thread ask for online or offline, and checks
// what that left behind. Taking "offline after a cancel restarts": the worker stops at SYNCING,
// online turns this into CANCEL, offline turns it into AGAIN_FROM_SYNCING, and after the release
// it syncs a second time and leaves the header offline.
TEST(JournalOffline, EveryStateWithAParkedWorker) {
        struct Case {
                const char *name;
                int32_t park_at;
                std::vector<Action> actions;
                int32_t state_after; // offline_state once the actions are done; -1 when the last one waits
                uint8_t header;      // header state at the end
                size_t syncs;        // turns of the worker in OFFLINE_SYNCING
        } cases[] = {
                {"online while syncing cancels", OFFLINE_SYNCING, {SET_ONLINE}, OFFLINE_CANCEL, STATE_ONLINE, 1},
                {"offline while syncing syncs again",
                 OFFLINE_SYNCING,
                 {SET_OFFLINE},
                 OFFLINE_AGAIN_FROM_SYNCING,
                 STATE_OFFLINE,
                 2},
                {"offline after a cancel restarts",
                 OFFLINE_SYNCING,
                 {SET_ONLINE, SET_OFFLINE},
                 OFFLINE_AGAIN_FROM_SYNCING,
                 STATE_OFFLINE,
                 2},
                {"online twice stays cancelled",
                 OFFLINE_SYNCING,
                 {SET_ONLINE, SET_OFFLINE, SET_ONLINE},
                 OFFLINE_CANCEL,
                 STATE_ONLINE,
                 1},
                {"offline while offlining starts over",
                 OFFLINE_OFFLINING,
                 {SET_OFFLINE},
                 OFFLINE_AGAIN_FROM_OFFLINING,
                 STATE_OFFLINE,
                 2},
                {"offline twice while offlining",
                 OFFLINE_OFFLINING,
                 {SET_OFFLINE, SET_OFFLINE},
                 OFFLINE_AGAIN_FROM_OFFLINING,
                 STATE_OFFLINE,
                 2},
                {"online while offlining waits", OFFLINE_OFFLINING, {SET_ONLINE}, -1, STATE_ONLINE, 1},
                {"online after a restart from offlining waits",
                 OFFLINE_OFFLINING,
                 {SET_OFFLINE, SET_ONLINE},
                 -1,
                 STATE_ONLINE,
                 1},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.name);
                NewJournal j;
                ASSERT_TRUE(j.f);
                // The entry sets the file online. On an offline file the call below would start no
                // worker, and the wait for it would never end.
                ASSERT_EQ(append(j, "one"), 0);
                ASSERT_EQ(j.f->header->state, STATE_ONLINE);

                // Declared after the journal and before the worker starts, so the hook is in place
                // for the first state.
                Parking p;
                p.park_at = c.park_at;
                // False asks for the transition without waiting for it, which leaves the work to
                // the worker thread.
                ASSERT_EQ(journal_file_set_offline(j.f.get(), false), 0);
                p.wait_parked();
                EXPECT_TRUE(journal_file_is_offlining(j.f.get()));

                std::atomic<bool> done = false;
                // The actions run in a thread of their own because some must block until the
                // worker is finished. Run from here, they would never return, since the release
                // comes later in this same thread.
                std::thread actor([&] {
                        for (Action a : c.actions)
                                EXPECT_EQ(a == SET_ONLINE ? journal_file_set_online(j.f.get())
                                                          : journal_file_set_offline(j.f.get(), false),
                                          0);
                        done = true;
                });
                if (c.state_after >= 0) {
                        // Joining before the release proves that the actions return while the
                        // worker stands still. The state is then stable and can be compared
                        // exactly.
                        actor.join();
                        EXPECT_EQ(j.f->offline_state.load(), c.state_after);
                } else {
                        // Going online must not write the header under the worker: it waits for it.
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                        // The actor has had time to finish and has not: it waits for the parked
                        // worker.
                        EXPECT_FALSE(done);
                }
                p.release();
                // Still joinable only in the waiting cases; it can end now that the worker has
                // been released.
                if (actor.joinable())
                        actor.join();
                // Must come before the checks, as the header and the list of states are final only
                // when the worker is gone.
                EXPECT_EQ(journal_file_set_offline_thread_join(j.f.get()), 0);
                EXPECT_EQ(j.f->offline_state.load(), OFFLINE_JOINED);
                EXPECT_EQ(j.f->header->state, c.header);
                // Tells a cancel from a restart: a cancelled worker has been in SYNCING once, a
                // restarted one twice.
                EXPECT_EQ(p.visits(OFFLINE_SYNCING), c.syncs);
                if (c.header == STATE_ONLINE) {
                        // A file that ended up online has to be usable at once, without another
                        // transition.
                        EXPECT_EQ(append(j, "two"), 0);
                }
        }
}

TEST(JournalOffline, RefusalsAndAnOfflineFile) {
        NewJournal j;
        ASSERT_TRUE(j.f);
        ASSERT_EQ(append(j, "one"), 0);
        // True waits for the result, so the header can be checked right after the call.
        EXPECT_EQ(journal_file_set_offline(j.f.get(), true), 0);
        EXPECT_EQ(j.f->header->state, STATE_OFFLINE);
        // Each entry sets the file online again, also one of payloads the writer has stored before.
        ASSERT_EQ(append(j, "one"), 0);
        // The payloads were stored by the first entry, so this one may add no new data; the header
        // has to change all the same.
        EXPECT_EQ(j.f->header->state, STATE_ONLINE);
        EXPECT_EQ(journal_file_set_offline(j.f.get(), true), 0);
        EXPECT_EQ(j.f->header->state, STATE_OFFLINE);
        EXPECT_FALSE(journal_file_is_offlining(j.f.get()));

        // Already offline: no worker is started.
        Parking p;
        EXPECT_EQ(journal_file_set_offline(j.f.get(), false), 0);
        EXPECT_EQ(j.f->offline_state.load(), OFFLINE_JOINED);
        // The hook was never called, which is stronger evidence than the joined state alone: a
        // quick worker could have come and gone.
        EXPECT_TRUE(p.seen.empty());

        // Pretends that the file was opened for reading only. The real flags are put back, since
        // the file is still to be closed properly.
        int flags = j.f->open_flags;
        j.f->open_flags = O_RDONLY;
        EXPECT_EQ(journal_file_set_offline(j.f.get(), true), -EPERM);
        j.f->open_flags = flags;
        Header *h = j.f->header;
        // Pretends that no header is mapped. The pointer has to come back before the journal is
        // destroyed.
        j.f->header = nullptr;
        EXPECT_EQ(journal_file_set_offline(j.f.get(), true), -EINVAL);
        j.f->header = h;
        // Both closing calls take null and give null, so error paths can call them without a test.
        EXPECT_EQ(journal_file_offline_close(nullptr), nullptr);
        EXPECT_EQ(journal_file_initiate_close(nullptr, nullptr), nullptr);
}

// The owner writes and switches state as fast as it can while workers come and go.
TEST(JournalOffline, OnlineAgainstOfflineStress) {
        NewJournal j;
        ASSERT_TRUE(j.f);
        constexpr unsigned N = 2000;
        for (unsigned i = 0; i < N; i++) {
                // The append must get the file online whatever state the previous round's worker
                // has reached, and that differs from round to round.
                ASSERT_EQ(append(j, "entry " + std::to_string(i)), 0);
                ASSERT_EQ(journal_file_set_offline(j.f.get(), false), 0);
                // Every third round asks twice, so the second request often meets a worker that is
                // still busy and has to restart or join it.
                if (i % 3 == 0) {
                        ASSERT_EQ(journal_file_set_offline(j.f.get(), false), 0);
                }
        }
        EXPECT_EQ(journal_file_set_offline(j.f.get(), true), 0);
        EXPECT_EQ(j.f->header->state, STATE_OFFLINE);
        // No entry was lost or counted twice while the file went back and forth.
        EXPECT_EQ(le64toh(j.f->header->n_entries), N);

        std::string path = j.path;
        // release() gives up ownership first, so the file is closed once and not a second time by
        // its owner.
        j.f.reset(journal_file_offline_close(j.f.release()));
        JournalFile *f = nullptr;
        // Opening for writing succeeds only if the close left the header offline; a file left
        // online gives -EBUSY here.
        ASSERT_EQ(journal_file_open(-EBADF, path.c_str(), O_RDWR, JOURNAL_COMPRESS, 0644, UINT64_MAX, nullptr,
                                    j.cache.get(), nullptr, &f),
                  0);
        EXPECT_EQ(le64toh(f->header->n_entries), N);
        journal_file_close(f);
}

// A scratch directory on tmpfs, or on an ext4 or btrfs image mounted in a private mount namespace.
void on_file_system(const std::string &fstype, const std::function<void(const std::string &dir)> &body) {
        // tmpfs needs no image and no mkfs tool, so this case cannot be skipped for a missing one.
        if (fstype == "tmpfs") {
                vxtest::run_in_private_tmp([&] { body("/tmp"); });
                return;
        }
        vxtest::TempDir tmp{"journal-fs"};
        vxtest::FsImage img;
        // The returned text is empty on success and otherwise says why no image could be made;
        // then the test is skipped and not failed.
        if (std::string why = vxtest::make_fs_image(tmp / (fstype + ".img"), fstype, 128 << 20, img); !why.empty())
                VX_SKIP_MISSING_PEER() << why;
        vxtest::SandboxOptions opts;
        opts.pid_ns = false;
        vxtest::run_in_sandbox(opts, [&](vxtest::Sandbox &) {
                // Mounted inside the sandbox, so the mount is private to it and the directory
                // passed to body is valid only while body runs.
                ASSERT_NO_FATAL_FAILURE(vxtest::mount_fs_image(img, "/tmp/fs"));
                body("/tmp/fs");
        });
}

struct FileAt {
        // Declared before the file and so destroyed after it, because the open file works through
        // this cache.
        OwnedMMapCache cache{mmap_cache_new()};
        OwnedJournalFile f;
        // A constructor cannot report failure by its result, so callers have to check f before
        // they use the object.
        explicit FileAt(const std::string &path) {
                EXPECT_EQ(journal_file_open(-EBADF, path.c_str(), O_RDWR | O_CREAT, JOURNAL_COMPRESS, 0644, UINT64_MAX,
                                            nullptr, cache.get(), nullptr, f.put()),
                          0);
        }
        int append(const std::string &m) {
                // The iovec points into this string, so it has to live until the append is done.
                std::string msg = "MESSAGE=" + m;
                iovec iov = {msg.data(), msg.size()};
                return journal_file_append_entry(f.get(), nullptr, &BOOT, &iov, 1, nullptr, nullptr, nullptr, nullptr);
        }
        // Writes the space behind the tail object, so that any hole in it is one that was punched.
        uint64_t fill_behind_tail() {
                uint64_t end = 0;
                EXPECT_EQ(journal_file_tail_end_by_pread(f.get(), &end), 0);
                // Refreshes last_stat, from which the length of the fill is computed. With an old
                // size the fill could stop short or run past the end.
                EXPECT_EQ(journal_file_fstat(f.get()), 0);
                std::string zeros(static_cast<size_t>(f->last_stat.st_size) - end, '\0');
                // Writing zeros changes nothing that can be read, but makes the file system
                // allocate the blocks. A range that was never written could be a hole from the
                // start.
                EXPECT_EQ(pwrite(f->fd, zeros.data(), zeros.size(), static_cast<off_t>(end)),
                          static_cast<ssize_t>(zeros.size()));
                // Gets the blocks allocated on file systems that put this off until data is
                // written back.
                EXPECT_EQ(fsync(f->fd), 0);
                return end;
        }
        bool hole_behind(uint64_t end) {
                struct stat st;
                EXPECT_EQ(fstat(f->fd, &st), 0);
                // For a file without holes, SEEK_HOLE returns the end of the file. Only an offset
                // smaller than the size is therefore a real hole.
                return lseek(f->fd, static_cast<off_t>(end), SEEK_HOLE) < st.st_size;
        }
};

unsigned attrs_of(int fd) {
        // An unsigned int although the request is declared with long: the kernel reads and writes
        // 32 bits here.
        unsigned a = 0;
        EXPECT_EQ(ioctl(fd, FS_IOC_GETFLAGS, &a), 0);
        return a;
}

// Only free ranges of 512 KiB or more are punched; the file keeps its size.
TEST(JournalOffline, HolesFromTheThresholdOn) {
        for (const char *fstype : {"tmpfs", "ext4", "btrfs"}) {
                SCOPED_TRACE(fstype);
                on_file_system(fstype, [](const std::string &dir) {
                        // One byte below the threshold and exactly on it: 524287 bytes must stay
                        // allocated, 524288 must be punched.
                        for (uint64_t free_bytes : {JOURNAL_FILE_HOLE_MIN - 1, JOURNAL_FILE_HOLE_MIN}) {
                                SCOPED_TRACE(free_bytes);
                                std::string path = dir + "/holes-" + std::to_string(free_bytes) + ".journal";
                                FileAt j{path};
                                ASSERT_TRUE(j.f);
                                ASSERT_EQ(j.append("one"), 0);
                                uint64_t end = 0;
                                ASSERT_EQ(journal_file_tail_end_by_pread(j.f.get(), &end), 0);
                                // Sets the size so that exactly free_bytes lie behind the last
                                // object, whatever the file had been given in advance.
                                ASSERT_EQ(ftruncate(j.f->fd, static_cast<off_t>(end + free_bytes)), 0);
                                // Comparing the end again makes sure that changing the size did
                                // not move the tail.
                                ASSERT_EQ(j.fill_behind_tail(), end);

                                journal_file_end_punch_hole(j.f.get());
                                struct stat st;
                                ASSERT_EQ(fstat(j.f->fd, &st), 0);
                                // Punching must keep the size. Cutting the tail off would free the
                                // space too, but would fail here.
                                EXPECT_EQ(static_cast<uint64_t>(st.st_size), end + free_bytes);
                                EXPECT_EQ(j.hole_behind(end), free_bytes >= JOURNAL_FILE_HOLE_MIN);
                        }
                });
        }
}

// Holes, the archived state and copy-on-write come back only to archived files.
TEST(JournalOffline, OnlyArchivedFilesArePunchedAndCopiedOnWrite) {
        for (const char *fstype : {"tmpfs", "btrfs"}) {
                SCOPED_TRACE(fstype);
                bool btrfs = strcmp(fstype, "btrfs") == 0;
                on_file_system(fstype, [btrfs](const std::string &dir) {
                        std::string jdir = dir + "/journal";
                        ASSERT_EQ(mkdir(jdir.c_str(), 0755), 0);
                        if (btrfs) {
                                // New files take the attribute from their directory.
                                OwnedFd d{open(jdir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
                                // Added to the attributes the directory has, since setting them
                                // replaces the whole set.
                                unsigned a = attrs_of(d.get()) | FS_NOCOW_FL;
                                // Done before any journal is created: btrfs applies the attribute
                                // to files that are new or empty, not to ones with data.
                                ASSERT_EQ(ioctl(d.get(), FS_IOC_SETFLAGS, &a), 0);
                        }
                        for (bool archived : {false, true}) {
                                SCOPED_TRACE(archived);
                                FileAt j{jdir + (archived ? "/archived.journal" : "/active.journal")};
                                ASSERT_TRUE(j.f);
                                ASSERT_EQ(j.append("one"), 0);
                                if (btrfs) {
                                        // Makes sure that the file did inherit the attribute.
                                        // Without this the check at the end could pass for an
                                        // archived file that never had it.
                                        EXPECT_NE(attrs_of(j.f->fd) & FS_NOCOW_FL, 0u);
                                }
                                if (archived) {
                                        // Only renames and marks the file; the rest follows in the
                                        // transition below.
                                        ASSERT_EQ(journal_file_archive(j.f.get(), nullptr), 0);
                                }
                                // After archiving and before the transition, so a hole found later
                                // must be the worker's doing.
                                uint64_t end = j.fill_behind_tail();
                                ASSERT_EQ(journal_file_set_offline(j.f.get(), false), 0);
                                // Punching and the change of attributes are done by the worker, so
                                // it has to be finished before anything is looked at.
                                ASSERT_EQ(journal_file_set_offline_thread_join(j.f.get()), 0);
                                EXPECT_EQ(j.f->header->state, archived ? STATE_ARCHIVED : STATE_OFFLINE);
                                // The active file has the same free space behind its tail and must
                                // keep it, since it is going to be filled by further entries.
                                EXPECT_EQ(j.hole_behind(end), archived);
                                if (btrfs) {
                                        // Reopened by name: an archived file may have been rewritten.
                                        OwnedFd fd{open(j.f->path, O_RDONLY | O_CLOEXEC)};
                                        ASSERT_TRUE(fd);
                                        // An active file keeps the attribute and an archived one
                                        // loses it.
                                        EXPECT_EQ((attrs_of(fd.get()) & FS_NOCOW_FL) != 0, !archived);
                                }
                        }
                });
        }
}

// The unused tail of the last entry array is punched from 512 KiB on, and what is used stays readable.
TEST(JournalOffline, EntryArrayHolesFromTheThresholdOn) {
        vxtest::run_in_private_tmp([] {
                FileAt j{"/tmp/arrays.journal"};
                ASSERT_TRUE(j.f);
                // Enough entries for a last array with room for more than 512 KiB of items.
                uint64_t item = journal_file_compact(j.f.get()) ? 4 : 8, total = 0, last = 0, last_size = 0;
                uint64_t first = 0;
                // Entries are added until the last array is large enough for twice the threshold.
                // New arrays grow with the chain, so it takes many entries to get there.
                for (unsigned i = 0; last_size < 24 + 2 * JOURNAL_FILE_HOLE_MIN; i++) {
                        // Sixteen different messages in turn, so the data objects are reused and
                        // the growth goes into entries and their arrays.
                        ASSERT_EQ(j.append(std::to_string(i % 16)), 0);
                        // The chain is walked only once in 1024 entries, as doing so after each
                        // append would be slow. The loop's condition is therefore looked at with
                        // slightly old values.
                        if (i % 1024 != 0)
                                continue;
                        first = le64toh(j.f->header->entry_array_offset);
                        total = 0;
                        // Follows the chain from the first array: total adds up the room of all of
                        // them, and last ends up as the array whose tail is to be punched.
                        for (uint64_t p = first; p != 0;) {
                                Object o;
                                ASSERT_EQ(journal_file_read_object_header(j.f.get(), OBJECT_ENTRY_ARRAY, p, &o), 0);
                                total += journal_file_entry_array_n_items(j.f.get(), &o);
                                last = p;
                                last_size = le64toh(o.object.size);
                                p = le64toh(o.entry_array.next_entry_array_offset);
                        }
                }
                uint64_t n_entries = le64toh(j.f->header->n_entries);
                // The number of items that take up exactly the threshold: 65536 items of 8 bytes,
                // or 131072 of 4.
                uint64_t unused_items = JOURNAL_FILE_HOLE_MIN / item;
                // Even with that many items taken from the end, the entries in use must fit in
                // front of them, or the zeros written below would wipe out live items.
                ASSERT_GT(total - unused_items, n_entries);

                std::string zeros(last_size, '\0');
                // The smaller range comes first. In the other order, its start would already lie
                // in a hole when it is tested.
                for (uint64_t n_unused : {unused_items - 1, unused_items}) {
                        SCOPED_TRACE(n_unused * item);
                        uint64_t from = last + last_size - n_unused * item;
                        // Allocates the range, so that a hole in it can only come from the call
                        // below.
                        ASSERT_EQ(pwrite(j.f->fd, zeros.data(), n_unused * item, static_cast<off_t>(from)),
                                  static_cast<ssize_t>(n_unused * item));
                        // The call is told how many items are in use and has to find the array in
                        // which they end. With total - n_unused the free part begins exactly at
                        // from.
                        EXPECT_EQ(journal_file_entry_array_punch_hole(j.f.get(), first, total - n_unused), 0);
                        off_t hole = lseek(j.f->fd, static_cast<off_t>(from), SEEK_HOLE);
                        EXPECT_EQ(hole < static_cast<off_t>(last + last_size), n_unused * item >= JOURNAL_FILE_HOLE_MIN)
                                << hole;
                }
                // The whole file's walk punches only behind the used items.
                journal_file_punch_holes(j.f.get());
                Object *o = nullptr;
                uint64_t p = 0;
                unsigned n = 0;
                // Walking all entries from the start proves that nothing in use was punched: a
                // zeroed item would end the walk early or make it fail.
                for (p = 0; journal_file_next_entry(j.f.get(), p, DIRECTION_DOWN, &o, &p) > 0;)
                        n++;
                EXPECT_EQ(n, n_entries);
        });
}

// A chain that links back to itself ends the walk with -EBADMSG instead of spinning.
TEST(JournalOffline, EntryArrayLoopIsRefused) {
        NewJournal j;
        ASSERT_TRUE(j.f);
        // Twenty entries are enough for the chain to have a second array, which is checked below.
        for (unsigned i = 0; i < 20; i++)
                ASSERT_EQ(append(j, "entry " + std::to_string(i)), 0);
        uint64_t first = le64toh(j.f->header->entry_array_offset);
        Object *o = nullptr;
        // The object lies in the mapped file, so assigning to its fields changes the journal
        // itself.
        ASSERT_EQ(journal_file_move_to_object(j.f.get(), OBJECT_ENTRY_ARRAY, first, &o), 0);
        uint64_t second = le64toh(o->entry_array.next_entry_array_offset);
        ASSERT_NE(second, 0u);
        ASSERT_EQ(journal_file_move_to_object(j.f.get(), OBJECT_ENTRY_ARRAY, second, &o), 0);
        // Now the first array leads to the second and the second back to the first. The walk can
        // end only by noticing that it is not moving forward.
        o->entry_array.next_entry_array_offset = htole64(first);
        EXPECT_EQ(journal_file_entry_array_punch_hole(j.f.get(), first, 20), -EBADMSG);
        // With no items in use the walk stops before it comes to the loop, so the damaged chain
        // does no harm.
        EXPECT_EQ(journal_file_entry_array_punch_hole(j.f.get(), first, 0), 0);
        // Offset 0 stands for no array at all and is accepted.
        EXPECT_EQ(journal_file_entry_array_punch_hole(j.f.get(), 0, 20), 0);
        // Ends the chain at the second array again, so the calls that follow meet only the damage
        // they are about.
        o->entry_array.next_entry_array_offset = 0;
        // A data object whose hash chain points back at itself: the walk over the table still ends.
        uint64_t d = 0;
        // Finds the data object shared by all the entries; 10 is the length of the text without
        // its terminator.
        ASSERT_EQ(journal_file_find_data_object(j.f.get(), "PRIORITY=6", 10, &o, &d), 1);
        o->data.next_hash_offset = htole64(d);
        // The result is of no interest. The test passes this line only if the walk over the hash
        // chain stops.
        journal_file_punch_holes(j.f.get());
        o->data.next_hash_offset = 0;
        // More items used than the chain holds.
        EXPECT_EQ(journal_file_entry_array_punch_hole(j.f.get(), first, 1000), -EBADMSG);
}

TEST(JournalArchive, NamesAndRefusals) {
        NewJournal j{nullptr, JOURNAL_COMPRESS, "system"};
        ASSERT_TRUE(j.f);
        // Puts the header online, so that a later check can show that archiving leaves it as it
        // is.
        ASSERT_EQ(journal_file_set_online(j.f.get()), 0);
        Header *h = j.f->header;
        // Fixed bytes make the archive's name predictable: 0 to 15 are written as 000102 up to 0f.
        for (uint8_t i = 0; i < 16; i++)
                h->seqnum_id.bytes[i] = i;
        // The other two parts of the name are 16 hex digits each: the first sequence number, 1,
        // and the time of the first entry, where 100000000 becomes 0000000005f5e100.
        h->head_entry_seqnum = htole64(1);
        h->head_entry_realtime = htole64(100000000);

        OwnedStr previous;
        ASSERT_EQ(journal_file_archive(j.f.get(), previous.put()), 0);
        // The old name is handed back, as the file's own path no longer has it.
        EXPECT_EQ(std::string(previous.get()), j.path);
        std::string archived =
                j.dir / "system@000102030405060708090a0b0c0d0e0f-0000000000000001-0000000005f5e100.journal";
        // The path in memory follows the rename. Later steps that go by name would otherwise miss
        // the file.
        EXPECT_EQ(std::string(j.f->path), archived);
        EXPECT_TRUE(j.f->archive);
        // The only name in the directory is the new one, so the file was renamed and not copied.
        EXPECT_EQ(names_in(j.dir.path()), std::vector<std::string>{std::filesystem::path(archived).filename()});
        // The state changes at the next offline transition, not here.
        EXPECT_EQ(h->state, STATE_ONLINE);
        EXPECT_EQ(journal_file_set_offline(j.f.get(), true), 0);
        // The mark set by archiving turns what would be an offline transition into the final,
        // archived state.
        EXPECT_EQ(h->state, STATE_ARCHIVED);

        // A file opened through a descriptor has no name to change.
        NewJournal k;
        ASSERT_TRUE(k.f);
        // The path belongs to the file and is freed with it, so the pointer swapped in below must
        // be replaced by this one before the journal is destroyed.
        char *saved = k.f->path;
        std::string fd_path = "/proc/self/fd/" + std::to_string(k.f->fd);
        k.f->path = fd_path.data();
        EXPECT_EQ(journal_file_archive(k.f.get(), nullptr), -EINVAL);
        k.f->path = saved;
        int flags = k.f->open_flags;
        k.f->open_flags = O_RDONLY;
        EXPECT_EQ(journal_file_archive(k.f.get(), nullptr), -EINVAL);
        k.f->open_flags = flags;
        // Neither refusal may have renamed anything.
        EXPECT_EQ(names_in(k.dir.path()), std::vector<std::string>{"test.journal"});

        // Only names that end in .journal are taken, since the new name is built by replacing that
        // ending.
        EXPECT_EQ(journal_file_dispose(AT_FDCWD, (k.dir / "test.jnl").c_str()), -EINVAL);
        ASSERT_EQ(journal_file_dispose(AT_FDCWD, k.path.c_str()), 0);
        std::vector<std::string> names = names_in(k.dir.path());
        ASSERT_EQ(names.size(), 1u);
        // "test@" + 16 + "-" + 16 + ".journal~"
        EXPECT_EQ(names[0].size(), 5 + 16 + 1 + 16 + 9) << names[0];
        // Only the stem is compared: the digits after it differ from run to run, so the length and
        // both ends are all that can be fixed.
        EXPECT_EQ(names[0].rfind("test@", 0), 0u);
        EXPECT_TRUE(names[0].ends_with(".journal~"));
}

TEST(JournalRotate, ContinuesTheSequenceAndClosesTheOldFile) {
        NewJournal j{nullptr, JOURNAL_COMPRESS, "system"};
        ASSERT_TRUE(j.f);
        for (unsigned i = 0; i < 3; i++)
                ASSERT_EQ(append(j, "before " + std::to_string(i)), 0);
        // Copied now, because the old file passes out of reach with the rotation.
        vx_id128_t seqnum_id = j.f->header->seqnum_id;

        Set *deferred = set_new(nullptr);
        ASSERT_TRUE(deferred);
        // The rotation replaces the pointer, so the owner must let go first. Otherwise it would
        // close the old file, which now belongs to the set.
        JournalFile *f = j.f.release();
        ASSERT_EQ(journal_file_rotate(&f, j.cache.get(), JOURNAL_COMPRESS, UINT64_MAX, deferred), 0);
        ASSERT_TRUE(f);
        j.f.reset(f);
        // The old file is not closed yet: its offline transition runs in the background, and the
        // set keeps it until somebody closes it.
        EXPECT_EQ(set_size(deferred), 1u);
        EXPECT_EQ(std::string(f->path), j.path);

        ASSERT_EQ(append(j, "after"), 0);
        // The old file has entries 1 to 3, so the new one goes on with 4. Together with the same
        // sequence ID, this lets readers order entries across both files.
        EXPECT_EQ(le64toh(f->header->head_entry_seqnum), 4u);
        EXPECT_TRUE(vx_id128_equal(f->header->seqnum_id, seqnum_id));

        // A second rotation closes the first archive before it defers the next one.
        JournalFile *old = static_cast<JournalFile *>(set_first(deferred));
        // The path is copied because the next rotation closes this file and frees it; afterwards
        // old may only be compared as an address.
        std::string first_archive = old->path;
        f = j.f.release();
        ASSERT_EQ(journal_file_rotate(&f, j.cache.get(), JOURNAL_COMPRESS, UINT64_MAX, deferred), 0);
        j.f.reset(f);
        // Still one: the first archive was closed and taken out as the second was put in.
        EXPECT_EQ(set_size(deferred), 1u);
        EXPECT_NE(set_first(deferred), old);
        // Each file is taken out of the set before it is closed, so the set never holds a dead
        // pointer, and only then is the set itself freed.
        for (JournalFile *d; (d = static_cast<JournalFile *>(set_steal_first(deferred)));)
                journal_file_offline_close(d);
        set_free(deferred);

        // The active file and two archives.
        EXPECT_EQ(names_in(j.dir.path()).size(), 3u);
        JournalFile *a = nullptr;
        ASSERT_EQ(journal_file_open(-EBADF, first_archive.c_str(), O_RDONLY, JournalFileFlags(0), 0, UINT64_MAX,
                                    nullptr, j.cache.get(), nullptr, &a),
                  0);
        // The closing finished the transition: the state on disk is archived, not online.
        EXPECT_EQ(a->header->state, STATE_ARCHIVED);
        EXPECT_EQ(le64toh(a->header->n_entries), 3u);
        journal_file_close(a);

        // Without a set the old file is closed at once; a file that cannot be archived stays.
        f = j.f.release();
        ASSERT_EQ(journal_file_rotate(&f, j.cache.get(), JOURNAL_COMPRESS, UINT64_MAX, nullptr), 0);
        j.f.reset(f);
        EXPECT_EQ(names_in(j.dir.path()).size(), 4u);
        std::string fd_path = "/proc/self/fd/" + std::to_string(f->fd);
        char *saved = f->path;
        // A path through a descriptor cannot be renamed, which makes the archiving step fail.
        f->path = fd_path.data();
        EXPECT_EQ(journal_file_rotate(&f, j.cache.get(), JOURNAL_COMPRESS, UINT64_MAX, nullptr), -EINVAL);
        // After a failure the caller still has the same open file and can go on writing to it.
        // Here the owner was not made to release it, since nothing is taken over.
        EXPECT_EQ(f, j.f.get());
        f->path = saved;
}

// Damages a journal, closes it without the offline step and opens it again in several ways. Only
// an open that may write and create moves the damaged file aside; the others must leave the
// directory alone, which is why they are tried first, on the same file.
TEST(JournalOpenReliably, DamagedFilesAreSetAside) {
        struct Case {
                const char *name;
                // This also decides what is expected later: -EBUSY means that the content can be
                // read and the numbering goes on, -EBADMSG that nothing can be taken from it.
                int expected_first; // what a plain open says
                void (*damage)(NewJournal &);
        } cases[] = {
                {"left online", -EBUSY, [](NewJournal &j) { (void) j; }},
                {"bad signature", -EBADMSG, [](NewJournal &j) { j.f->header->signature[0] = 'X'; }},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.name);
                NewJournal j{nullptr, JOURNAL_COMPRESS, "system"};
                ASSERT_TRUE(j.f);
                for (unsigned i = 0; i < 5; i++)
                        ASSERT_EQ(append(j, "old " + std::to_string(i)), 0);
                // Read before the damage, for comparison with the new file's ID.
                vx_id128_t seqnum_id = j.f->header->seqnum_id;
                c.damage(j);
                // Closed without going offline, as after a crash.
                j.f.reset();

                JournalFile *f = nullptr;
                // Even with O_CREAT the plain open reports the problem and does not replace the
                // file.
                EXPECT_EQ(journal_file_open(-EBADF, j.path.c_str(), O_RDWR | O_CREAT, JOURNAL_COMPRESS, 0644,
                                            UINT64_MAX, nullptr, j.cache.get(), nullptr, &f),
                          c.expected_first);
                // Read-only and non-creating opens give the error and rename nothing.
                EXPECT_EQ(journal_file_open_reliably(j.path.c_str(), O_RDONLY, JOURNAL_COMPRESS, 0644, UINT64_MAX,
                                                     nullptr, j.cache.get(), &f),
                          c.expected_first == -EBUSY ? 0 : c.expected_first);
                // Closing gives null, which leaves f clear for the next open.
                if (f)
                        f = journal_file_close(f);
                // Writable but without O_CREAT: no new file could take the place of the old one,
                // so it is not set aside.
                EXPECT_EQ(journal_file_open_reliably(j.path.c_str(), O_RDWR, JOURNAL_COMPRESS, 0644, UINT64_MAX,
                                                     nullptr, j.cache.get(), &f),
                          c.expected_first);
                EXPECT_EQ(names_in(j.dir.path()), std::vector<std::string>{"system.journal"});

                ASSERT_EQ(journal_file_open_reliably(j.path.c_str(), O_RDWR | O_CREAT, JOURNAL_COMPRESS, 0644,
                                                     UINT64_MAX, nullptr, j.cache.get(), &f),
                          0);
                j.f.reset(f);
                std::vector<std::string> names = names_in(j.dir.path());
                // A fresh journal under the old name and the old one under a new name: it is kept,
                // not deleted.
                ASSERT_EQ(names.size(), 2u);
                EXPECT_EQ(names[0], "system.journal");
                EXPECT_TRUE(names[1].ends_with(".journal~")) << names[1];

                ASSERT_EQ(append(j, "new"), 0);
                if (c.expected_first == -EBUSY) {
                        // The old file was readable: its numbering goes on.
                        EXPECT_EQ(le64toh(f->header->head_entry_seqnum), 6u);
                        EXPECT_TRUE(vx_id128_equal(f->header->seqnum_id, seqnum_id));
                        JournalFile *old = nullptr;
                        EXPECT_EQ(journal_file_open(-EBADF, (j.dir / names[1]).c_str(), O_RDONLY, JournalFileFlags(0),
                                                    0, UINT64_MAX, nullptr, j.cache.get(), nullptr, &old),
                                  0);
                        if (old) {
                                // The file that was set aside can still be read and has lost
                                // nothing.
                                EXPECT_EQ(le64toh(old->header->n_entries), 5u);
                        }
                        journal_file_close(old);
                } else
                        EXPECT_EQ(le64toh(f->header->head_entry_seqnum), 1u);
        }
}

TEST(JournalRotate, SuggestedWhen) {
        struct Case {
                const char *name;
                // Changes the header of a new journal to fit the case. It gets the number of slots
                // in the data and field tables, so that limits can be set relative to their real
                // size.
                void (*shape)(Header *h, uint64_t data_items, uint64_t field_items);
                // The longest age allowed for the oldest entry; 0 switches this check off.
                usec_t max_age;
                bool suggested;
                const char *message;
        } cases[] = {
                {"fresh", [](Header *, uint64_t, uint64_t) {}, 0, false, nullptr},
                {"outdated header", [](Header *h, uint64_t, uint64_t) { h->header_size = htole64(256); }, 0, true,
                 "uses an outdated header"},
                {"data table at 75 %",
                 [](Header *h, uint64_t d, uint64_t) {
                         // Exactly three quarters is still accepted and one more is not. In a
                         // table of 1000 slots, 750 used slots pass and 751 ask for rotation.
                         h->n_data = htole64(d * 3 / 4);
                         // Without a field the header would describe data that no field object
                         // indexes, which is a reason for rotation by itself and would spoil this
                         // case.
                         h->n_fields = htole64(1);
                 },
                 0, false, nullptr},
                {"data table past 75 %",
                 [](Header *h, uint64_t d, uint64_t) {
                         h->n_data = htole64(d * 3 / 4 + 1);
                         h->n_fields = htole64(1);
                 },
                 0, true, "Data hash table of"},
                {"field table past 75 %",
                 [](Header *h, uint64_t, uint64_t fi) { h->n_fields = htole64(fi * 3 / 4 + 1); }, 0, true,
                 "Field hash table of"},
                {"data chain of 100", [](Header *h, uint64_t, uint64_t) { h->data_hash_chain_depth = htole64(100); }, 0,
                 false, nullptr},
                {"data chain of 101", [](Header *h, uint64_t, uint64_t) { h->data_hash_chain_depth = htole64(101); }, 0,
                 true, "deepest hash chain of length 101"},
                {"field chain of 101", [](Header *h, uint64_t, uint64_t) { h->field_hash_chain_depth = htole64(101); },
                 0, true, "deepest hash chain of length at 101"},
                {"data without fields",
                 [](Header *h, uint64_t, uint64_t) {
                         // A count of data objects with no field at all is what this rule looks
                         // for.
                         h->n_data = htole64(1);
                         h->n_fields = 0;
                 },
                 0, true, "not indexed by field objects"},
                {"empty tables in a damaged file",
                 [](Header *h, uint64_t, uint64_t) {
                         // Tables without slots must not lead to a division by zero when the fill
                         // level is computed; the damaged file is simply not suggested.
                         h->data_hash_table_size = 0;
                         h->field_hash_table_size = 0;
                         h->n_data = htole64(1);
                         h->n_fields = htole64(1);
                 },
                 0, false, nullptr},
                {"old entries", [](Header *h, uint64_t, uint64_t) { h->head_entry_realtime = htole64(1000000); },
                 USEC_PER_HOUR, true, "retention duration (1h)"},
                {"old entries without age limit",
                 [](Header *h, uint64_t, uint64_t) { h->head_entry_realtime = htole64(1000000); }, 0, false, nullptr},
                {"no entries", [](Header *h, uint64_t, uint64_t) { h->head_entry_realtime = 0; }, 1, false, nullptr},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.name);
                NewJournal j;
                ASSERT_TRUE(j.f);
                Header *h = j.f->header;
                // The table sizes in the header are in bytes, so they are divided by the size of
                // one item to get slots.
                c.shape(h, le64toh(h->data_hash_table_size) / sizeof(HashItem),
                        le64toh(h->field_hash_table_size) / sizeof(HashItem));
                bool r = false;
                // The reason is told only in the log, so the text is captured along with the
                // result. It shows that the intended rule fired and not another one.
                std::string log = vxtest::capture_log(
                        [&] { r = journal_file_rotate_suggested(j.f.get(), c.max_age, LOG_DEBUG); });
                EXPECT_EQ(r, c.suggested);
                if (c.message) {
                        EXPECT_LOGGED(log, c.message);
                }
        }
}

TEST(JournalRotate, UserFromFileName) {
        struct Case {
                const char *path;
                int r;
                uid_t uid;
        } cases[] = {
                {"/var/log/journal/x/user-1000.journal", 0, 1000},
                {"user-0.journal", 0, 0},
                {"/var/log/journal/x/user-1000@0123-4567.journal", -EREMOTE, 0},
                {"/var/log/journal/x/system.journal", -EREMOTE, 0},
                {"/var/log/journal/x/user-1000.journal~", -EREMOTE, 0},
                {"/var/log/journal/x/user-1000.journal/", -EISDIR, 0},
                {"/var/log/journal/x/user-abc.journal", -EINVAL, 0},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.path);
                // A value that no row expects, so a call that succeeds without writing the result
                // is noticed.
                uid_t uid = 4711;
                EXPECT_EQ(journal_file_parse_uid_from_filename(c.path, &uid), c.r);
                // After an error the content of uid is not looked at, and the zeros in those rows
                // are only fillers.
                if (c.r == 0) {
                        EXPECT_EQ(uid, c.uid);
                }
        }
}

} // namespace

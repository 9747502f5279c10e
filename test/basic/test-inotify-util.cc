// Tests for the inotify helpers: watches by path and by descriptor, and the walk over events.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "death-text.h"
#include "fd-util.h"
#include "inotify-util.h"
#include "io-util.h"
#include "log-listeners.h"
#include "log.h"
#include "sandbox.h"
#include "seccomp-fault.h"
#include "temp-dir.h"

namespace {

using vxtest::assertion_failed;

// An owned copy of one kernel record. The record itself lives in a buffer that read_events reuses
// on its next read, so the name is copied into a string.
struct Event {
        int wd;
        uint32_t mask;
        uint32_t cookie;
        std::string name;
};

// Everything queued on the non-blocking inotify descriptor fd, read in buffers of the size callers use.
std::vector<Event> read_events(int fd) {
        std::vector<Event> events;
        for (;;) {
                // The loop ends only through a failing read, normally EAGAIN once the queue is
                // empty. A blocking descriptor would hang here instead.
                union inotify_event_buffer buffer;
                ssize_t l = read(fd, &buffer, sizeof(buffer));
                if (l < 0) {
                        EXPECT_EQ(errno, EAGAIN);
                        return events;
                }
                // len is 0 when the event concerns the watched object itself. No name bytes follow
                // the header then, so the name field is read only for a positive len.
                for (struct inotify_event *e : inotify_events(&buffer, l))
                        events.push_back({e->wd, e->mask, e->cookie, e->len > 0 ? e->name : ""});
        }
}

class InotifyDir : public ::testing::Test {
      protected:
        // A fatal failure in SetUp keeps the test body from running, so the tests can use fd
        // unchecked.
        void SetUp() override { ASSERT_TRUE(fd); }

        std::string at(const char *name) const { return path + "/" + name; }

        vxtest::TempDir tmp{"test-inotify-util"};
        // Initialised from tmp, so it has to stay declared after it.
        const std::string &path = tmp.path();
        // IN_NONBLOCK is what lets read_events stop at an empty queue.
        OwnedFd fd{inotify_init1(IN_NONBLOCK | IN_CLOEXEC)};
};

// A buffer holding the given events back to back, each padded as the kernel pads them.
struct EventBuffer {
        union inotify_event_buffer buffer = {};
        // Both the number of bytes in use and the offset at which add() puts the next event.
        size_t size = 0;

        // len is the size of the name field and goes into the header as given; it is not worked
        // out from name. strncpy fills the rest with zeros: "first" in a field of 16 leaves 11 of
        // them. A name as long as its field gets no terminator, which the misalignment test makes
        // use of.
        void add(int wd, uint32_t mask, const char *name, uint32_t len) {
                struct inotify_event e = {wd, mask, 0, len};
                ASSERT_LE(size + sizeof(e) + len, sizeof(buffer));
                // Copied bytewise because size need not be a multiple of 4: after a name field of
                // 3 the next header starts at 19.
                memcpy(buffer.raw + size, &e, sizeof(e));
                strncpy((char *) buffer.raw + size + sizeof(e), name, len);
                size += sizeof(e) + len;
        }
};

} // namespace

TEST_F(InotifyDir, CreateMoveDelete) {
        // IN_ONLYDIR only restricts what may be watched. It never shows up in a reported mask, so
        // the comparisons below leave it out.
        int wd = inotify_add_watch_and_warn(fd.get(), path.c_str(),
                                            IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR);
        ASSERT_GE(wd, 0);

        ASSERT_TRUE(OwnedFd{open(at("a").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644)});
        // One rename queues two events, which makes five events out of four operations.
        ASSERT_EQ(rename(at("a").c_str(), at("a-much-longer-name-than-before").c_str()), 0);
        ASSERT_EQ(unlink(at("a-much-longer-name-than-before").c_str()), 0);
        ASSERT_EQ(mkdir(at("d").c_str(), 0755), 0);

        // Timeout 0 is enough: the events are already queued when the system calls above return.
        ASSERT_EQ(fd_wait_for_event(fd.get(), POLLIN, 0), POLLIN);
        std::vector<Event> events = read_events(fd.get());
        // Fatal, since the indexing below relies on all five being there.
        ASSERT_EQ(events.size(), 5u);
        for (const Event &e : events)
                EXPECT_EQ(e.wd, wd);
        EXPECT_EQ(events[0].mask, (uint32_t) IN_CREATE);
        EXPECT_EQ(events[0].name, "a");
        EXPECT_EQ(events[1].mask, (uint32_t) IN_MOVED_FROM);
        EXPECT_EQ(events[1].name, "a");
        EXPECT_EQ(events[2].mask, (uint32_t) IN_MOVED_TO);
        EXPECT_EQ(events[2].name, "a-much-longer-name-than-before");
        // The cookie is what ties the two halves of a rename together; it must be non-zero and
        // equal in both.
        EXPECT_NE(events[1].cookie, 0u);
        EXPECT_EQ(events[1].cookie, events[2].cookie);
        EXPECT_EQ(events[3].mask, (uint32_t) IN_DELETE);
        EXPECT_EQ(events[3].name, "a-much-longer-name-than-before");
        // IN_ISDIR is added by the kernel, although the watch never asked for it.
        EXPECT_EQ(events[4].mask, (uint32_t) (IN_CREATE | IN_ISDIR));
        EXPECT_EQ(events[4].name, "d");
}

TEST_F(InotifyDir, WatchByDescriptor) {
        // An O_PATH descriptor is enough, and the watch is the one of the same inode by path.
        OwnedFd dir{open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
        ASSERT_TRUE(dir);
        int wd = inotify_add_watch_fd(fd.get(), dir.get(), IN_CREATE);
        ASSERT_GE(wd, 0);
        // An inotify instance keeps one watch per inode, so the second call returns the first
        // number. It also replaces the mask, hence the same IN_CREATE again.
        EXPECT_EQ(inotify_add_watch(fd.get(), path.c_str(), IN_CREATE), wd);

        // The file behind the descriptor is watched even when its name is gone.
        ASSERT_TRUE(OwnedFd{open(at("f").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644)});
        OwnedFd file{open(at("f").c_str(), O_RDONLY | O_CLOEXEC)};
        ASSERT_TRUE(file);
        // Unlinked before the file is watched: dropping the last name changes the link count and
        // would otherwise queue an extra IN_ATTRIB. The directory watch asks for IN_CREATE only
        // and stays silent too, so exactly two events remain.
        ASSERT_EQ(unlink(at("f").c_str()), 0);
        int fwd = inotify_add_watch_fd(fd.get(), file.get(), IN_ATTRIB);
        ASSERT_GE(fwd, 0);
        EXPECT_NE(fwd, wd);
        ASSERT_EQ(fchmod(file.get(), 0600), 0);

        std::vector<Event> events = read_events(fd.get());
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].wd, wd);
        EXPECT_EQ(events[0].mask, (uint32_t) IN_CREATE);
        EXPECT_EQ(events[0].name, "f");
        EXPECT_EQ(events[1].wd, fwd);
        EXPECT_EQ(events[1].mask, (uint32_t) IN_ATTRIB);
        EXPECT_EQ(events[1].name, "");

        // Failures: a descriptor that is not open, an inotify descriptor that is not one.
        int closed = file.release();
        // release() gives up ownership first, so the number is not closed a second time by file.
        ASSERT_EQ(close(closed), 0);
        EXPECT_EQ(inotify_add_watch_fd(fd.get(), closed, IN_ATTRIB), -EBADF);
        // To the kernel an O_PATH descriptor in the inotify position is a bad descriptor; an
        // ordinarily opened file there would give EINVAL.
        EXPECT_EQ(inotify_add_watch_fd(dir.get(), dir.get(), IN_ATTRIB), -EBADF);
        // A mask without any event bit is refused by the kernel.
        EXPECT_EQ(inotify_add_watch_fd(fd.get(), dir.get(), 0), -EINVAL);
}

TEST(InotifyAddWatchFd, WithoutProc) {
        vxtest::SandboxOptions o;
        o.pid_ns = false;
        vxtest::run_in_sandbox(o, [](vxtest::Sandbox &) {
                OwnedFd fd{inotify_init1(IN_CLOEXEC)};
                ASSERT_TRUE(fd);
                OwnedFd dir{open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC)};
                ASSERT_TRUE(dir);
                ASSERT_EQ(umount2("/proc", MNT_DETACH), 0) << strerror(errno);
                // The missing /proc gets an error of its own, so a caller can't mistake it for a
                // missing target, which would be -ENOENT.
                EXPECT_EQ(inotify_add_watch_fd(fd.get(), dir.get(), IN_CREATE), -ENOSYS);
        });
}

TEST(InotifyAddWatchAndWarn, LogsFailures) {
        vxtest::with_journal([](vxtest::JournalListener &journal) {
                OwnedFd fd{inotify_init1(IN_CLOEXEC)};
                ASSERT_TRUE(fd);
                // The failure is both returned and logged, at priority 3 (error) with ERRNO 2,
                // which is ENOENT.
                EXPECT_EQ(inotify_add_watch_and_warn(fd.get(), "/tmp/missing", IN_CREATE), -ENOENT);
                EXPECT_TRUE(vxtest::logged(journal, "Failed to add a watch for /tmp/missing: No such file or directory",
                                           {{"PRIORITY", "3"}, {"ERRNO", "2"}}));

                // The watch limit, as the kernel reports it.
                ASSERT_EQ(vxtest::install_seccomp_faults({{SYS_inotify_add_watch, ENOSPC}}), 0);
                // This comes last because an installed seccomp filter can't be removed: from here
                // on, adding any watch fails.
                EXPECT_EQ(inotify_add_watch_and_warn(fd.get(), "/tmp", IN_CREATE), -ENOSPC);
                // ENOSPC (28) gets a text of its own, as the usual "No space left on device" would
                // point to the disk.
                EXPECT_TRUE(vxtest::logged(journal, "Failed to add a watch for /tmp: inotify watch limit reached",
                                           {{"PRIORITY", "3"}, {"ERRNO", "28"}}));
        });
}

TEST(InotifyEventNext, WalksCompleteEvents) {
        vxtest::with_journal([](vxtest::JournalListener &journal) {
                EventBuffer b;
                // With a 16-byte header the events start at 0, 32 and 64, and the third, having no
                // name, ends at 80.
                b.add(1, IN_CREATE, "first", 16);
                b.add(2, IN_DELETE, "second", 16);
                b.add(3, IN_ATTRIB, "", 0);

                // Every prefix of the buffer: the events that fit whole, then the end, logged when something was cut.
                const size_t ends[] = {16 + 16, 2 * (16 + 16), 2 * (16 + 16) + 16};
                for (size_t size = 0; size <= b.size; size++) {
                        SCOPED_TRACE(size);
                        // A null iterator makes the first call return the event at the start of
                        // the buffer; later calls move on from the one in e.
                        struct inotify_event *e = nullptr;
                        size_t whole = 0;
                        // For size 40 only ends[0] = 32 fits, so one event is returned. The next
                        // call gives 0, and as 40 is not 32, the 8 bytes left over count as cut.
                        while (whole < 3 && ends[whole] <= size) {
                                ASSERT_EQ(inotify_event_next(&b.buffer, size, &e, LOG_WARNING), 1);
                                EXPECT_EQ(e->wd, (int) whole + 1);
                                EXPECT_EQ((uint8_t *) e - b.buffer.raw, (ptrdiff_t) (whole == 0 ? 0 : ends[whole - 1]));
                                whole++;
                        }
                        EXPECT_EQ(inotify_event_next(&b.buffer, size, &e, LOG_WARNING), 0);
                        bool cut = size != (whole == 0 ? 0 : ends[whole - 1]);
                        EXPECT_TRUE(vxtest::logged(journal, cut ? "Received invalid inotify event, ignoring." : nullptr,
                                                   {{"PRIORITY", "4"}}));
                }

                // The range stops at the cut as well.
                std::vector<int> wds;
                // One byte short of 80, so the third event no longer fits.
                for (struct inotify_event *e : inotify_events(&b.buffer, b.size - 1, LOG_DEBUG))
                        wds.push_back(e->wd);
                EXPECT_EQ(wds, (std::vector<int>{1, 2}));
                EXPECT_EQ(journal.drain().size(), 1u);

                // An iterator whose event would run past the end of the buffer.
                struct inotify_event *first = (struct inotify_event *) b.buffer.raw, *e = first;
                // The header fits into 20 bytes, but with its 16 name bytes the event ends at 32.
                // The iterator must stay where it was.
                EXPECT_EQ(inotify_event_next(&b.buffer, 20, &e, LOG_WARNING), 0);
                EXPECT_EQ(e, first);
                EXPECT_EQ(journal.drain().size(), 1u);
        });
}

TEST(InotifyEventNextDeathTest, Assertions) {
        // An iterator in front of the buffer, yet inside an object.
        struct {
                // Sits in front of b in the same struct and is aligned for an event, so that only
                // the position of the iterator is wrong.
                alignas(struct inotify_event) uint8_t space[16];
                EventBuffer b;
        } s;
        EventBuffer &b = s.b;
        b.add(1, IN_CREATE, "x", 16);
        struct inotify_event *before = (struct inotify_event *) s.space;
        EXPECT_DEATH(inotify_event_next(&b.buffer, b.size, &before, LOG_DEBUG),
                     assertion_failed("(uint8_t*) *iterator >= buffer->raw"));

        // A name length that is no multiple of 4 puts the next event off its alignment.
        EventBuffer odd;
        odd.add(1, IN_CREATE, "abc", 3);
        odd.add(2, IN_CREATE, "", 0);
        struct inotify_event *e = nullptr;
        // The first event takes 16 + 3 = 19 bytes and is returned normally. Only the step to
        // offset 19, no multiple of 4, trips the assertion.
        ASSERT_EQ(inotify_event_next(&odd.buffer, odd.size, &e, LOG_DEBUG), 1);
        EXPECT_DEATH(inotify_event_next(&odd.buffer, odd.size, &e, LOG_DEBUG), "Assertion '.*' failed");
}

// Memory-pressure sources: what the environment may name, real triggers taken (or refused) by the kernel's
// pressure files, a FIFO the service manager signals through, and giving memory back.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "cgroup-sandbox.h"
#include "cgroup-util.h"
#include "event-run.h"
#include "event-source.h"
#include "event-util.h"
#include "fd-util.h"
#include "log-listeners.h"
#include "owned.h"
#include "sandbox.h"
#include "temp-dir.h"
#include "vexmora/vx-event.h"

namespace {

// The descriptors registered in an epoll instance, with their event masks (from its fdinfo).
std::map<int, uint32_t> epoll_registrations(int epfd) {
        // Reads the registrations from the text the kernel keeps for the epoll descriptor, so a
        // test sees what was really passed to epoll_ctl and not what the loop believes it passed.
        std::ifstream f("/proc/self/fdinfo/" + std::to_string(epfd));
        std::map<int, uint32_t> m;
        for (std::string line; std::getline(f, line);) {
                std::istringstream in(line);
                std::string tag, events_tag, hex;
                int fd;
                // A registration line looks like "tfd: 8 events: 19 data: ...", which gives m[8] =
                // 0x19, the mask being hexadecimal. Lines such as "pos: 0" have too few words, so
                // the extraction fails and they are skipped.
                if (in >> tag >> fd >> events_tag >> hex && tag == "tfd:")
                        m[fd] = static_cast<uint32_t>(std::stoul(hex, nullptr, 16));
        }
        return m;
}

// readlink adds no terminating NUL, so the string is built from the returned length. A failure
// gives an empty string, which no expected path equals.
std::string fd_path(int fd) {
        char buf[4096];
        ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
        return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

// The buffer is taken by its length because the trigger's terminating NUL belongs to it: "some
// 200000 2000000" is 19 characters and the buffer holds 20 bytes. That is why the expected strings
// below are built with an explicit length of 20.
std::string trigger_of(vx_event_source *s) {
        return std::string(static_cast<const char *>(s->memory_pressure.write_buffer),
                           s->memory_pressure.write_buffer_size);
}

bool pressure_supported(void) {
        return access("/proc/pressure/memory", F_OK) == 0;
}

TEST(EventMemoryPressure, WatchFromTheEnvironment) {
        vxtest::TempDir dir("vx-mp-env");
        std::string file = dir.file("file", "x");
        struct Case {
                std::string watch;
                int expected;
        };
        // "/dev/null" and the empty value both mean that watching is switched off and share one
        // error. A path that is relative or contains ".." is refused as malformed, while the last
        // three are well formed and fail on what is, or is not, found there.
        for (const Case &t : {
                     Case{"/dev/null", -EHOSTDOWN},
                     Case{"", -EHOSTDOWN},
                     Case{"relative/path", -EBADMSG},
                     Case{"/tmp/../tmp/x", -EBADMSG},
                     Case{dir / "missing", -ENOENT},
                     Case{dir.path(), -EISDIR},
                     Case{file, -ENOTTY},
             }) {
                SCOPED_TRACE(t.watch);
                // Each case gets its own child, so the changed environment reaches neither the
                // next case nor the other tests.
                vxtest::run_in_child([&] {
                        ASSERT_EQ(setenv("MEMORY_PRESSURE_WATCH", t.watch.c_str(), 1), 0);
                        OwnedEvent e;
                        ASSERT_EQ(vx_event_new(e.put()), 0);
                        // A marker that is compared and not dereferenced: a refused add must leave
                        // the caller's pointer as it was, not even set it to null.
                        vx_event_source *s = reinterpret_cast<vx_event_source *>(0x1);
                        EXPECT_EQ(vx_event_add_memory_pressure(e.get(), &s, nullptr, nullptr), t.expected);
                        EXPECT_EQ(s, reinterpret_cast<vx_event_source *>(0x1));
                });
        }
}

// The userdata must point to an int that outlives the source. Returning 0 keeps the source
// enabled, so later events are still dispatched.
int count_calls(vx_event_source *, void *userdata) {
        ++*static_cast<int *>(userdata);
        return 0;
}

TEST(EventMemoryPressure, FifoSignalsThroughTheEnvironment) {
        vxtest::TempDir dir("vx-mp-fifo");
        std::string fifo = dir / "fifo";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        vxtest::run_in_child([&] {
                ASSERT_EQ(setenv("MEMORY_PRESSURE_WATCH", fifo.c_str(), 1), 0);
                OwnedEvent e;
                ASSERT_EQ(vx_event_new(e.put()), 0);
                int calls = 0;
                OwnedEventSource s;
                ASSERT_EQ(vx_event_add_memory_pressure(e.get(), s.put(), count_calls, &calls), 0);
                // Chosen by the manager: the program may not change it.
                EXPECT_EQ(vx_event_source_set_memory_pressure_period(s.get(), 100000, 1000000), -EBUSY);
                EXPECT_EQ(vx_event_source_set_memory_pressure_type(s.get(), "full"), -EBUSY);

                // Opening a FIFO for writing blocks until somebody has it open for reading. No
                // iteration has run yet, so this returns because adding the source has already
                // opened the other end.
                OwnedFd w{open(fifo.c_str(), O_WRONLY | O_CLOEXEC)};
                ASSERT_GE(w.get(), 0);
                // Nine bytes in one write must lead to one call, not one per byte.
                ASSERT_EQ(write(w.get(), "pressure!", 9), 9);
                vxtest::run_event_until(e.get(), [&] { return calls > 0; });
                EXPECT_EQ(calls, 1);
                int left = -1;
                // Asked at the writing end, FIONREAD still counts the unread bytes of the whole
                // pipe. Anything left would keep the descriptor readable and make the run with
                // timeout 0 below dispatch again.
                EXPECT_EQ(ioctl(w.get(), FIONREAD, &left), 0);
                EXPECT_EQ(left, 0) << "what the notifier wrote is read before the callback";
                EXPECT_EQ(vx_event_run(e.get(), 0), 0);

                // The manager's end going away is a failure that turns the source off.
                w.reset();
                // The result 1 says that the source was dispatched, yet the count stays at 1: the
                // hang-up is handled without calling the callback.
                EXPECT_EQ(vx_event_run(e.get(), 5 * USEC_PER_SEC), 1);
                EXPECT_EQ(vx_event_source_get_enabled(s.get(), nullptr), 0);
                EXPECT_EQ(calls, 1);
        });
}

TEST(EventMemoryPressure, WithoutCallbackMemoryIsTrimmed) {
        vxtest::TempDir dir("vx-mp-trim");
        std::string fifo = dir / "fifo";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        vxtest::run_in_child([&] {
                ASSERT_EQ(setenv("MEMORY_PRESSURE_WATCH", fifo.c_str(), 1), 0);
                // "x" in Base64: written to the FIFO before the source waits on it.
                ASSERT_EQ(setenv("MEMORY_PRESSURE_WRITE", " eA== ", 1), 0);
                // Opening for reading with O_NONBLOCK succeeds although there is no writer yet.
                // This second reader lets the test see what the source writes.
                OwnedFd reader{open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
                OwnedEvent e;
                ASSERT_EQ(vx_event_new(e.put()), 0);
                OwnedEventSource s;
                ASSERT_EQ(vx_event_add_memory_pressure(e.get(), s.put(), nullptr, nullptr), 0);
                // While there is something to write, the source stays out of epoll. Preparing the
                // first iteration writes the buffer and then registers the descriptor.
                EXPECT_FALSE(s->memory_pressure.registered);
                EXPECT_EQ(vx_event_prepare(e.get()), 0);
                char c = 0;
                // This also takes the byte out of the pipe. Left there, it would make the source's
                // own descriptor readable, and the wait below would not return 0.
                EXPECT_EQ(read(reader.get(), &c, 1), 1);
                EXPECT_EQ(c, 'x');
                ASSERT_TRUE(s->memory_pressure.registered);
                // The kernel adds EPOLLERR and EPOLLHUP to each registration, so the comparison is
                // limited to the three bits that the source chooses. A descriptor that is not
                // registered gives 0 and fails too.
                EXPECT_EQ(epoll_registrations(vx_event_get_fd(e.get()))[s->memory_pressure.fd] &
                                  (EPOLLIN | EPOLLPRI | EPOLLOUT),
                          uint32_t(EPOLLIN));
                EXPECT_EQ(vx_event_wait(e.get(), 0), 0);

                OwnedFd w{open(fifo.c_str(), O_WRONLY | O_CLOEXEC)};
                ASSERT_EQ(write(w.get(), "y", 1), 1);
                reader.reset();
                // With no callback the event is still dispatched and the source stays on, unlike
                // an inotify source without one, which ends the loop.
                EXPECT_EQ(vx_event_run(e.get(), 5 * USEC_PER_SEC), 1);
                EXPECT_EQ(vx_event_source_get_enabled(s.get(), nullptr), 1);
        });
}

TEST(EventMemoryPressure, TrimmingIsLogged) {
        vxtest::with_journal([](vxtest::JournalListener &journal) {
                EXPECT_EQ(vx_event_trim_memory(), 0);
                bool found = false;
                for (const auto &r : journal.drain()) {
                        // Other records may arrive in the same journal, so the one about trimming
                        // is picked out by its message ID.
                        if (r.get("MESSAGE_ID") != "f9b0be465ad540d0850ad32172d57c21")
                                continue;
                        found = true;
                        EXPECT_TRUE(r.get("TRIMMED_BYTES"));
                        EXPECT_TRUE(r.get("TRIMMED_USEC"));
                        EXPECT_TRUE(r.get("MESSAGE")->starts_with("Memory trimming took ")) << *r.get("MESSAGE");
                }
                // Without this check the test would pass when no matching record came, since the
                // loop body would then check nothing.
                EXPECT_TRUE(found);
        });
}

// The default watch, its trigger changed before the first iteration and written then.
void check_default_trigger(const std::string &expected_path) {
        // This changes the environment of the whole process, so callers run the function in a
        // child.
        ASSERT_EQ(unsetenv("MEMORY_PRESSURE_WATCH"), 0);
        OwnedEvent e;
        ASSERT_EQ(vx_event_new(e.put()), 0);
        OwnedEventSource s, refused;
        ASSERT_EQ(vx_event_add_memory_pressure(e.get(), s.put(), count_calls, nullptr), 0);
        EXPECT_EQ(fd_path(s->memory_pressure.fd), expected_path);
        EXPECT_EQ(trigger_of(s.get()), std::string("some 200000 2000000", 20));

        // The setters return 1 when the trigger changes and 0 when it already has the requested
        // value. Each successful change rewrites the whole text and keeps the part that was not
        // set.
        EXPECT_EQ(vx_event_source_set_memory_pressure_type(s.get(), "full"), 1);
        EXPECT_EQ(trigger_of(s.get()), std::string("full 200000 2000000", 20));
        EXPECT_EQ(vx_event_source_set_memory_pressure_type(s.get(), "full"), 0);
        EXPECT_EQ(vx_event_source_set_memory_pressure_type(s.get(), "half"), -EINVAL);
        EXPECT_EQ(vx_event_source_set_memory_pressure_period(s.get(), 100000, 1000000), 1);
        EXPECT_EQ(trigger_of(s.get()), std::string("full 100000 1000000", 20));
        EXPECT_EQ(vx_event_source_set_memory_pressure_period(s.get(), 100000, 1000000), 0);
        // The first value is the stall time and the second the window, both in microseconds. A
        // stall of 2 s cannot fit in a window of 1 s.
        EXPECT_EQ(vx_event_source_set_memory_pressure_period(s.get(), 2000000, 1000000), -EINVAL);
        // 100000 is also more than the window of 0, so the range of the values is checked before
        // they are compared with each other.
        EXPECT_EQ(vx_event_source_set_memory_pressure_period(s.get(), 100000, 0), -ERANGE);
        EXPECT_EQ(vx_event_source_set_memory_pressure_period(s.get(), UINT64_MAX, UINT64_MAX), -ERANGE);
        // Without CAP_SYS_RESOURCE the kernel takes only windows of whole multiples of 2 s.
        EXPECT_EQ(vx_event_source_set_memory_pressure_period(s.get(), 150000, 2000000), 1);
        EXPECT_EQ(trigger_of(s.get()), std::string("full 150000 2000000", 20));

        // A window longer than the kernel allows: it refuses the trigger, and the source goes off.
        ASSERT_EQ(vx_event_add_memory_pressure(e.get(), refused.put(), count_calls, nullptr), 0);
        // The setter accepts 60 s, so the kernel's limit shows up when the trigger is written, not
        // here.
        EXPECT_EQ(vx_event_source_set_memory_pressure_period(refused.get(), 100000, 60 * USEC_PER_SEC), 1);

        // One iteration writes both triggers. The refused one turns its own source off, but the
        // run still returns 0 and the other source is not affected.
        EXPECT_EQ(vx_event_run(e.get(), 0), 0);
        EXPECT_EQ(vx_event_source_get_enabled(s.get(), nullptr), 1);
        // An empty buffer means that the trigger has been written. From then on the setters answer
        // -EBUSY, as checked at the end.
        EXPECT_EQ(s->memory_pressure.write_buffer_size, 0u);
        // Pressure files announce an event as EPOLLPRI, whereas the FIFO above is watched for
        // EPOLLIN.
        EXPECT_EQ(epoll_registrations(vx_event_get_fd(e.get()))[s->memory_pressure.fd] &
                          (EPOLLIN | EPOLLPRI | EPOLLOUT),
                  uint32_t(EPOLLPRI));
        EXPECT_EQ(vx_event_source_get_enabled(refused.get(), nullptr), 0);

        EXPECT_EQ(vx_event_source_set_memory_pressure_period(s.get(), 100000, 1000000), -EBUSY);
        EXPECT_EQ(vx_event_source_set_memory_pressure_type(s.get(), "some"), -EBUSY);
}

TEST(EventMemoryPressure, SystemTriggerWithoutCgroup2) {
        if (!pressure_supported())
                GTEST_SKIP() << "the kernel reports no pressure";
        vxtest::run_in_child([] {
                // A negative result, an error, does not skip the test: the system-wide file is
                // then still expected.
                if (cg_all_unified() > 0)
                        GTEST_SKIP() << "the machine's tree is all cgroup2: the cgroup's file is watched";
                check_default_trigger("/proc/pressure/memory");
        });
}

TEST(EventMemoryPressure, CgroupTrigger) {
        if (!pressure_supported())
                GTEST_SKIP() << "the kernel reports no pressure";
        vxtest::run_in_cgroup_sandbox([] {
                // Read inside the sandbox, so that the line names the cgroup this child was placed
                // in.
                std::ifstream f("/proc/self/cgroup");
                std::string own;
                for (std::string line; std::getline(f, line);)
                        if (line.starts_with("0::"))
                                own = line.substr(3);
                // The cgroup2 line reads "0::/a/b", which gives
                // "/sys/fs/cgroup/a/b/memory.pressure". In the root cgroup the path is "/" and is
                // dropped, as it would otherwise put two slashes before the file name.
                check_default_trigger("/sys/fs/cgroup" + (own == "/" ? std::string() : own) + "/memory.pressure");
        });
}

TEST(EventMemoryPressure, RefusedForOtherKinds) {
        OwnedEvent e;
        ASSERT_EQ(vx_event_new(e.put()), 0);
        OwnedEventSource d;
        ASSERT_EQ(vx_event_add_defer(e.get(), d.put(), nullptr, nullptr), 0);
        // The arguments would suit a memory-pressure source, so the error comes from the kind of
        // the source.
        EXPECT_EQ(vx_event_source_set_memory_pressure_type(d.get(), "some"), -EDOM);
        EXPECT_EQ(vx_event_source_set_memory_pressure_period(d.get(), 1, 2), -EDOM);
        EXPECT_EQ(vx_event_add_memory_pressure(nullptr, nullptr, nullptr, nullptr), -EINVAL);
}

} // namespace

// SIGBUS queue: faults on a truncated mapped memory file survived and reported, overflow, foreign signals.
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <set>

#include "fd-util.h"
#include "memfd-util.h"
#include "poisoned.h"
#include "sandbox.h"
#include "sigbus.h"

namespace {

// A shared mapping of a memory file of n pages filled with 0x5a; the file is then truncated to 0, so
// that touching any page raises SIGBUS.
struct LostMapping {
        size_t ps = (size_t) sysconf(_SC_PAGESIZE);
        size_t n;
        OwnedFd fd;
        uint8_t *p = nullptr;

        explicit LostMapping(size_t pages) : n(pages) {
                // The checks in this constructor are EXPECT ones because the fatal ASSERT macros
                // contain a return statement that constructors do not allow.
                fd.reset(memfd_create("test-sigbus", MFD_CLOEXEC));
                EXPECT_TRUE(fd) << strerror(errno);
                EXPECT_EQ(ftruncate(fd.get(), n * ps), 0);
                void *m = mmap(nullptr, n * ps, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
                EXPECT_NE(m, MAP_FAILED) << strerror(errno);
                p = static_cast<uint8_t *>(m);
                // Done before the file is cut to 0. The non-zero fill also means that a later read
                // of 0 can't be the old contents.
                memset(p, 0x5a, n * ps);
                EXPECT_EQ(ftruncate(fd.get(), 0), 0);
        }
        // Unmaps by address range, so pages that were replaced after a fault go as well.
        ~LostMapping() { munmap(p, n * ps); }

        // The volatile read can't be optimised away, even where callers ignore the result. The
        // default offset lies inside the page, so a reported address equal to page(i) shows
        // rounding down to the page start.
        uint8_t touch(size_t page, size_t offset = 17) {
                return *const_cast<volatile uint8_t *>(p + page * ps + offset);
        }
        void *page(size_t i) const { return p + i * ps; }
};

// Reads the current SIGBUS action without changing it. The handler address is compared only when
// siginfo is true; otherwise just the flag counts.
bool sigbus_handler_is(void (*want)(int, siginfo_t *, void *), bool siginfo) {
        struct sigaction sa;
        EXPECT_EQ(sigaction(SIGBUS, nullptr, &sa), 0);
        return (bool) (sa.sa_flags & SA_SIGINFO) == siginfo && (siginfo ? sa.sa_sigaction == want : true);
}

TEST(Sigbus, FaultIsQueuedAndSurvived) {
        // Signal actions belong to the whole process, so each of these tests changes them in a
        // child.
        vxtest::run_in_child([] {
                sigbus_install();
                LostMapping m{4};

                void *addr = nullptr;
                // An empty queue returns 0 and leaves the output pointer alone.
                EXPECT_EQ(sigbus_pop(&addr), 0);
                EXPECT_EQ(addr, nullptr);

                // The page reads zeros instead of killing us, and its start is reported once.
                EXPECT_EQ(m.touch(2, 123), 0);
                // The page was already replaced by the first touch, so this one raises no fault
                // and adds no second entry. The remainder keeps the offset inside the page for any
                // page size.
                EXPECT_EQ(m.touch(2, 4000 % m.ps), 0);
                EXPECT_EQ(sigbus_pop(&addr), 1);
                EXPECT_EQ(addr, m.page(2));
                EXPECT_EQ(sigbus_pop(&addr), 0);

                // The replacement is writable, private memory.
                m.p[2 * m.ps] = 7;
                EXPECT_EQ(m.touch(2, 0), 7);

                EXPECT_EQ(m.touch(0, 0), 0);
                EXPECT_EQ(m.touch(3, m.ps - 1), 0);
                // Collected in a set, so the test does not depend on the order in which faults are
                // popped.
                std::set<void *> got;
                while (sigbus_pop(&addr) > 0)
                        got.insert(addr);
                EXPECT_EQ(got, (std::set<void *>{m.page(0), m.page(3)}));
                sigbus_reset();
        });
}

TEST(Sigbus, FullQueueAndOverflow) {
        vxtest::run_in_child([] {
                sigbus_install();
                LostMapping m{65};

                // 64 faults fit; each comes out once.
                for (size_t i = 0; i < 64; i++)
                        m.touch(i);
                std::set<void *> got;
                void *addr;
                int r;
                while ((r = sigbus_pop(&addr)) > 0)
                        got.insert(addr);
                // The loop ends on 0 as well as on an error; only this check tells a drained queue
                // from an overflow.
                EXPECT_EQ(r, 0);
                EXPECT_EQ(got.size(), 64u);
                EXPECT_EQ(got.count(m.page(0)) + got.count(m.page(63)), 2u);

                // 65 without popping: the overflow sticks, even after more pops.
                LostMapping more{65};
                // A new mapping is needed because the touched pages of m no longer fault. The
                // queue is empty at this point, so the 65th fault is the one that doesn't fit.
                for (size_t i = 0; i < 65; i++)
                        more.touch(i);
                vxtest::Poisoned<void *> lost;
                EXPECT_EQ(sigbus_pop(lost.put()), -EOVERFLOW);
                EXPECT_EQ(sigbus_pop(lost.put()), -EOVERFLOW);
                EXPECT_TRUE(lost.untouched());
        });
}

// Serves only as an address to recognise when the earlier action is restored.
void previous_handler(int, siginfo_t *, void *) {}

TEST(Sigbus, InstallationsAreCounted) {
        vxtest::run_in_child([] {
                struct sigaction sa = {};
                sa.sa_sigaction = previous_handler;
                sa.sa_flags = SA_SIGINFO;
                ASSERT_EQ(sigaction(SIGBUS, &sa, nullptr), 0);

                sigbus_reset(); // not installed: nothing
                EXPECT_TRUE(sigbus_handler_is(previous_handler, true));

                sigbus_install();
                sigbus_install();
                EXPECT_FALSE(sigbus_handler_is(previous_handler, true));
                // Two installs need two resets: this one brings the count from 2 to 1 and must not
                // yet restore the earlier handler.
                sigbus_reset();
                EXPECT_FALSE(sigbus_handler_is(previous_handler, true));
                {
                        // Still ours: a fault is survived.
                        LostMapping m{1};
                        EXPECT_EQ(m.touch(0), 0);
                }
                sigbus_reset();
                EXPECT_TRUE(sigbus_handler_is(previous_handler, true));
        });
}

// If the signal were swallowed, the child would reach _exit(0) and the test would fail. The
// default action is set before installing so that it is what the reraised signal meets.
TEST(SigbusDeathTest, ForeignSigbusIsReraised) {
        // Sent by a process rather than raised by a lost page: handled as if we were not there.
        EXPECT_EXIT(
                {
                        signal(SIGBUS, SIG_DFL);
                        sigbus_install();
                        raise(SIGBUS);
                        _exit(0);
                },
                testing::KilledBySignal(SIGBUS), "");
}

// Filled by the handler and read by the test after the signal has been delivered.
siginfo_t seen;
void recording_handler(int, siginfo_t *si, void *) {
        seen = *si;
}

TEST(Sigbus, ForeignSigbusReachesThePreviousHandler) {
        vxtest::run_in_child([] {
                struct sigaction sa = {};
                sa.sa_sigaction = recording_handler;
                sa.sa_flags = SA_SIGINFO;
                ASSERT_EQ(sigaction(SIGBUS, &sa, nullptr), 0);
                sigbus_install();

                union sigval v = {.sival_int = 4711};
                // A signal that a process sends itself, unblocked and with no other thread to take
                // it, is delivered before sigqueue() returns, so seen can be checked at once.
                ASSERT_EQ(sigqueue(getpid(), SIGBUS, v), 0);
                EXPECT_EQ(seen.si_signo, SIGBUS);
                EXPECT_EQ(seen.si_code, SI_QUEUE);
                EXPECT_EQ(seen.si_value.sival_int, 4711);
                void *addr;
                // The signal was passed on only; it must not show up as a lost page.
                EXPECT_EQ(sigbus_pop(&addr), 0);
        });
}

} // namespace

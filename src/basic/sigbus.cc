// SIGBUS on mapped files whose backing went away: a queue of faulting pages instead of a crash.
#include "sigbus.h"

#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <sys/mman.h>

#include <atomic>

#include "log.h"
#include "memory-util.h"
#include "signal-util.h"

namespace {

constexpr unsigned kSigbusQueueMax = 64;

// Written from the handler, possibly on several threads at once: atomics only, no locks.
std::atomic<void *> sigbus_queue[kSigbusQueueMax];
// Queued addresses; above kSigbusQueueMax once the queue overflowed (sticky).
std::atomic<unsigned> n_sigbus_queue;

unsigned n_installed;
struct sigaction old_sigaction;

static_assert(std::atomic<void *>::is_always_lock_free && std::atomic<unsigned>::is_always_lock_free);

void sigbus_push(void *addr) {
        for (auto &slot : sigbus_queue) {
                void *expected = nullptr;
                if (slot.compare_exchange_strong(expected, addr)) {
                        n_sigbus_queue.fetch_add(1);
                        return;
                }
        }

        // No free slot: record the overflow once.
        unsigned c = n_sigbus_queue.load();
        while (c <= kSigbusQueueMax)
                if (n_sigbus_queue.compare_exchange_weak(c, c + kSigbusQueueMax))
                        break;
}

void sigbus_handler(int sn, siginfo_t *si, void * /*data*/) {
        if (sn != SIGBUS || si->si_code != BUS_ADRERR || !si->si_addr) {
                // Not ours: let it be handled as if we had never been here.
                assert_se(sigaction(SIGBUS, &old_sigaction, nullptr) >= 0);
                propagate_signal(sn, si);
                return;
        }

        uintptr_t ps = page_size();
        void *aligned = reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(si->si_addr) & ~(ps - 1));
        sigbus_push(aligned);

        // A zero page in place of the lost one, so the faulting access can be retried.
        void *r = mmap(aligned, ps, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        assert_se(r == aligned);
}

} // namespace

void sigbus_install(void) {
        struct sigaction sa = {};
        sa.sa_sigaction = sigbus_handler;
        sa.sa_flags = SA_SIGINFO;

        // The handler must not be the first to ask for the page size.
        (void) page_size();

        if (n_installed++ > 0)
                return;
        assert_se(sigaction(SIGBUS, &sa, &old_sigaction) >= 0);
}

void sigbus_reset(void) {
        if (n_installed == 0)
                return;
        if (--n_installed == 0)
                assert_se(sigaction(SIGBUS, &old_sigaction, nullptr) >= 0);
}

int sigbus_pop(void **ret) {
        assert_return(ret, -EINVAL);

        for (;;) {
                unsigned c = n_sigbus_queue.load();
                if (c == 0)
                        return 0;
                if (c > kSigbusQueueMax)
                        return -EOVERFLOW;

                for (auto &slot : sigbus_queue) {
                        void *addr = slot.load();
                        if (!addr)
                                continue;
                        if (!slot.compare_exchange_strong(addr, nullptr))
                                continue;
                        n_sigbus_queue.fetch_sub(1);
                        *ret = addr;
                        return 1;
                }
                // A push is between its slot and its count: look again.
        }
}

// Kernel keyring keys: their descriptions and payloads.
#include "keyring-util.h"

#include <errno.h>
#include <linux/keyctl.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "alloc-util.h"
#include "log.h"
#include "memory-util.h"
#include "owned.h"

namespace {

// Fetches a key's description or payload with the keyctl system call, which reports the full
// length even when the buffer is too small. Both readers start with a guessed size and, if the
// result is longer, allocate that length and ask again; they loop because the key can change
// between two calls. Payloads sit in an ErasingBuffer until they are handed over, while
// descriptions are held in a plain owned string.
long keyctl_call(int op, key_serial_t serial, void *buf, size_t size) {
        return syscall(SYS_keyctl, op, serial, buf, size, 0);
}

// Key material never outlives its buffer.
struct ErasingBuffer {
        void *p = nullptr;
        size_t size = 0;
        ~ErasingBuffer() { reset(); }
        // Leaves the buffer empty, so the destructor can run after an explicit reset() without
        // freeing twice.
        void reset() {
                if (p)
                        explicit_bzero_safe(p, size);
                free(p);
                p = nullptr;
                size = 0;
        }
};

} // namespace

int keyring_describe(key_serial_t serial, char **ret) {
        assert_return(ret, -EINVAL);

        size_t m = 64;
        OwnedStr tuple{static_cast<char *>(malloc(m))};
        for (;;) {
                if (!tuple)
                        return log_oom_debug();

                long n = keyctl_call(KEYCTL_DESCRIBE, serial, tuple.get(), m);
                if (n < 0)
                        return log_debug_errno(errno, "Failed to describe key id %d: %m", serial);
                size_t c = static_cast<size_t>(n);
                // The length includes the NUL, so a description of 63 characters fits the first
                // buffer and one of 64 causes a second round.
                if (c <= m) {
                        // clang-format off
                        assert_se(tuple.get()[c-1] == 0);
                        // clang-format on
                        *ret = TAKE_PTR(tuple);
                        return 0;
                }
                m = c;
                tuple.reset(static_cast<char *>(malloc(m)));
        }
}

int keyring_read(key_serial_t serial, void **ret, size_t *ret_size) {
        ErasingBuffer buf;
        size_t m = 100;
        for (;;) {
                // The kernel is told m, one byte less than is allocated. A payload of exactly 100
                // bytes thus fits in the first round, with its NUL at index 100.
                buf.p = malloc(m + 1);
                if (!buf.p)
                        return -ENOMEM;
                buf.size = m + 1;

                long n = keyctl_call(KEYCTL_READ, serial, buf.p, m);
                if (n < 0)
                        return -errno;
                size_t c = static_cast<size_t>(n);
                if (c <= m) {
                        static_cast<char *>(buf.p)[c] = 0;
                        if (ret_size)
                                *ret_size = c;
                        if (ret) {
                                *ret = buf.p;
                                // Ownership passes to the caller here; otherwise the destructor
                                // would wipe and free the returned payload.
                                buf.p = nullptr;
                        }
                        return 0;
                }
                // Must come before the next malloc(), which overwrites p and would leak the old
                // buffer unwiped.
                buf.reset();
                m = c;
        }
}

// Memory-backed files: creating memfds with the flags the running kernel understands, sealing,
// sizing and mapping them.
#include "memfd-util.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "alloc-util.h"
#include "fd-util.h"
#include "log.h"
#include "string-util.h"
#include "utf8.h"

// Shrink, grow and write: what makes the content immutable; the seal against more seals is extra.
static constexpr unsigned FULLY_SEALED = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;

// Both attempts go through the same exit: whichever call failed last supplies the returned errno,
// and a descriptor from either one is moved the same way.
int memfd_create_wrapper(const char *name, unsigned mode) {
        int fd = memfd_create(name, mode);
        // EINVAL is also the answer to an overlong name, so the second call may fail as well.
        // Without either bit in mode it would only repeat the first call, hence the mask test.
        // MFD_CLOEXEC and MFD_ALLOW_SEALING survive the retry.
        if (fd < 0 && errno == EINVAL && (mode & (MFD_EXEC | MFD_NOEXEC_SEAL)) != 0)
                fd = memfd_create(name, mode & ~(MFD_EXEC | MFD_NOEXEC_SEAL));
        if (fd < 0)
                return -errno;
        // In a process started with a standard stream closed, the kernel may hand out 0, 1 or 2
        // here, and the memfd would then be used as that stream.
        return fd_move_above_stdio(fd);
}

int memfd_new(const char *name) {
        // Declared outside the branch because name may point into it until the memfd has been
        // created.
        OwnedStr generated;
        if (!name) {
                // PR_GET_NAME writes at most 16 bytes with the NUL, and it reads the calling
                // thread's name.
                char comm[16] = {};
                if (prctl(PR_GET_NAME, comm) < 0)
                        return -errno;
                if (isempty(comm))
                        name = "vx";
                else {
                        // A thread name is arbitrary bytes, possibly cut in the middle of a UTF-8
                        // sequence. A thread called "foo" gives "vx-foo".
                        OwnedStr escaped{utf8_escape_invalid(comm)};
                        if (!escaped)
                                return -ENOMEM;
                        generated.reset(strjoin("vx-", escaped.get()));
                        if (!generated)
                                return -ENOMEM;
                        name = generated.get();
                }
        }
        return memfd_create_wrapper(name, MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_NOEXEC_SEAL);
}

int memfd_new_and_map(const char *name, size_t sz, void **p) {
        assert_se(sz > 0);
        assert_se(p);

        int r = memfd_new(name);
        if (r < 0)
                return r;
        OwnedFd fd{r};
        // A new memfd is empty, and touching a mapped page beyond the end of the file raises
        // SIGBUS, so the size is set before mapping.
        if (r = memfd_set_size(fd.get(), sz); r < 0)
                return r;
        if (r = memfd_map(fd.get(), 0, sz, p); r < 0)
                return r;
        return TAKE_FD(fd);
}

int memfd_new_and_seal(const char *name, const void *data, size_t sz) {
        assert_se(data || sz == 0);

        int r = memfd_new(name);
        if (r < 0)
                return r;
        OwnedFd fd{r};
        if (sz > 0) {
                ssize_t n = write(fd.get(), data, sz);
                if (n < 0)
                        return -errno;
                // A partial write is not continued; the half-filled memfd is closed by fd.
                if (static_cast<size_t>(n) != sz)
                        return -EIO;
                if (lseek(fd.get(), 0, SEEK_SET) < 0)
                        return -errno;
        }
        // Sealing comes last, since F_SEAL_WRITE would refuse the write above.
        if (r = memfd_set_sealed(fd.get()); r < 0)
                return r;
        return TAKE_FD(fd);
}

int memfd_add_seals(int fd, unsigned seals) {
        assert_se(fd >= 0);
        if (fcntl(fd, F_ADD_SEALS, seals) < 0)
                return -errno;
        return 0;
}

int memfd_set_sealed(int fd) {
        // F_SEAL_SEAL makes this final: a later memfd_add_seals() gets -EPERM. While a shared
        // writable mapping exists, such as the one memfd_new_and_map() leaves, the kernel refuses
        // F_SEAL_WRITE with EBUSY.
        return memfd_add_seals(fd, F_SEAL_SEAL | FULLY_SEALED);
}

int memfd_get_seals(int fd, unsigned *ret_seals) {
        assert_se(fd >= 0);
        int seals = fcntl(fd, F_GET_SEALS);
        if (seals < 0)
                return -errno;
        if (ret_seals)
                *ret_seals = static_cast<unsigned>(seals);
        return 0;
}

int memfd_get_sealed(int fd) {
        // Set on success; once the call is inlined, -O2 can't tell that -errno is never 0.
        unsigned seals = 0;
        int r = memfd_get_seals(fd, &seals);
        if (r < 0)
                return r;
        // All three bits must be present: a memfd sealed only against writing yields 0.
        // F_SEAL_SEAL is not looked at.
        return (seals & FULLY_SEALED) == FULLY_SEALED;
}

int memfd_map(int fd, uint64_t offset, size_t size, void **p) {
        assert_se(fd >= 0);
        assert_se(size > 0);
        assert_se(p);

        // Set on success; once the call is inlined, -O2 can't tell that -errno is never 0.
        unsigned seals = 0;
        int r = memfd_get_seals(fd, &seals);
        if (r < 0)
                return r;

        // A write-sealed memfd refuses a shared writable mapping.
        void *q = (seals & F_SEAL_WRITE)
                          ? mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, static_cast<off_t>(offset))
                          : mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(offset));
        if (q == MAP_FAILED)
                return -errno;
        *p = q;
        return 0;
}

int memfd_get_size(int fd, uint64_t *sz) {
        assert_se(fd >= 0);
        assert_se(sz);
        struct stat st;
        if (fstat(fd, &st) < 0)
                return -errno;
        *sz = static_cast<uint64_t>(st.st_size);
        return 0;
}

int memfd_set_size(int fd, uint64_t sz) {
        assert_se(fd >= 0);
        // Growth reads as zero bytes. With F_SEAL_GROW or F_SEAL_SHRINK set, a change in that
        // direction fails with EPERM.
        if (ftruncate(fd, static_cast<off_t>(sz)) < 0)
                return -errno;
        return 0;
}

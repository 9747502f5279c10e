// Fuzz target for the checks of a journal file's header: the input is the start of a file (a header,
// padded to its full size, then whatever follows), checked for reading and for writing. Accepted
// headers must describe a file that fits what is there.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fd-util.h"
#include "journal-file.h"
#include "log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        log_set_max_level(LOG_CRIT);
        if (size > 1024 * 1024)
                return 0;

        OwnedFd fd{memfd_create("fuzz-journal-header", MFD_CLOEXEC)};
        assert_se(fd);
        assert_se(ftruncate(fd.get(), size < sizeof(Header) ? sizeof(Header) : size) == 0);
        assert_se(pwrite(fd.get(), data, size, 0) == static_cast<ssize_t>(size));

        OwnedMMapCache cache{mmap_cache_new()};
        assert_se(cache);
        for (int flags : {O_RDONLY, O_RDWR}) {
                JournalFile f;
                f.fd = fd.get();
                f.open_flags = flags;
                f.path = const_cast<char *>("fuzz.journal");
                // A memory file has no name to be linked by: take its stat as it is.
                assert_se(fstat(f.fd, &f.last_stat) == 0);
                assert_se(mmap_cache_add_fd(cache.get(), f.fd, PROT_READ, &f.cache_fd) >= 0);
                void *h;
                assert_se(mmap_cache_fd_get(f.cache_fd, MMAP_CACHE_CATEGORY_HEADER, true, 0, sizeof(Header),
                                            &f.last_stat, &h) == 0);
                f.header = static_cast<Header *>(h);

                int r = journal_file_verify_header(&f);
                assert_se(IN_SET(r, 0, -EBADMSG, -EPROTONOSUPPORT, -ENODATA, -EHOSTDOWN, -ESHUTDOWN, -EBUSY));
                if (r == 0) {
                        uint64_t end = le64toh(f.header->header_size) + le64toh(f.header->arena_size);
                        assert_se(end <= static_cast<uint64_t>(f.last_stat.st_size));
                        assert_se(le64toh(f.header->tail_object_offset) <= end);
                }
                mmap_cache_fd_free(f.cache_fd);
        }
        return 0;
}

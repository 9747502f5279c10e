// Fuzz target for the verifier: the input is a whole journal file. One that opening refuses is
// skipped; any other must be verified to an answer, never to an abort or a hang.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

#include "fd-util.h"
#include "journal-file.h"
#include "journal-verify.h"
#include "log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        log_set_max_level(LOG_CRIT);
        if (size < sizeof(Header) || size > 256 * 1024)
                return 0;

        OwnedFd fd{memfd_create("fuzz-journal-verify", MFD_CLOEXEC)};
        assert_se(fd);
        assert_se(pwrite(fd.get(), data, size, 0) == static_cast<ssize_t>(size));

        OwnedMMapCache cache{mmap_cache_new()};
        assert_se(cache);
        OwnedJournalFile f;
        if (journal_file_open(fd.get(), nullptr, O_RDONLY, JournalFileFlags(0), 0, UINT64_MAX, nullptr, cache.get(),
                              nullptr, f.put()) < 0)
                return 0;
        (void) fd.release();
        f->close_fd = true;
        usec_t first = 0, last = 0;
        assert_se(journal_file_verify(f.get(), nullptr, &first, nullptr, &last, false) <= 0);
        return 0;
}

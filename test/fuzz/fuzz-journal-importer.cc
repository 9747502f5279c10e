// Fuzz target for the export stream reader: the first byte says where the input is cut into the two
// pieces a passive importer is fed; every entry's fields must lie inside the receive buffer.
#include <errno.h>
#include <stdint.h>
#include <sys/uio.h>

#include "journal-importer.h"
#include "log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        log_set_max_level(LOG_CRIT);
        if (size == 0)
                return 0;
        size_t cut = 1 + (size - 1) * data[0] / 255;
        const char *p = reinterpret_cast<const char *>(data);

        JournalImporter imp = {};
        imp.fd = -1;
        imp.passive_fd = true;
        assert_se(journal_importer_push_data(&imp, p + 1, cut - 1) == 0);
        bool pushed = false;
        for (unsigned steps = 0; steps < 100000 && !journal_importer_eof(&imp); steps++) {
                int r = journal_importer_process_data(&imp);
                if (r == -EAGAIN) {
                        if (pushed)
                                break;
                        assert_se(journal_importer_push_data(&imp, p + cut, size - cut) == 0);
                        pushed = true;
                } else if (r == 1) {
                        for (size_t i = 0; i < imp.iovw.count; i++) {
                                const char *b = static_cast<const char *>(imp.iovw.iovec[i].iov_base);
                                assert_se(b >= imp.buf && b + imp.iovw.iovec[i].iov_len <= imp.buf + imp.filled);
                        }
                        journal_importer_drop_iovw(&imp);
                } else if (r < 0 && r != -ERANGE && r != -E2BIG && r != -EINVAL)
                        break;
                else if (r == -EINVAL && imp.state != IMPORTER_STATE_LINE)
                        break;
        }
        journal_importer_cleanup(&imp);
        return 0;
}

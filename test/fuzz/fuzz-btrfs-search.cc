// Fuzz target for walking a tree search result and reading the items in it: the input is the item count
// (4 bytes) and then the result buffer.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <linux/btrfs.h>

#include "btrfs-util.h"
#include "log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        if (size < 4)
                return 0;
        log_set_max_level(LOG_CRIT);

        // The kernel's buffer, of its size, so that reads past its end are caught.
        auto *args = static_cast<btrfs_ioctl_search_args *>(calloc(1, sizeof(btrfs_ioctl_search_args)));
        assert_se(args);
        memcpy(&args->key.nr_items, data, 4);
        memcpy(args->buf, data + 4, size - 4 < sizeof(args->buf) ? size - 4 : sizeof(args->buf));

        BtrfsIterator it{args};
        const btrfs_ioctl_search_header *h;
        const uint8_t *body;
        int r;
        while ((r = btrfs_iterate(it, &h, &body)) > 0) {
                btrfs_ioctl_search_header hdr;
                memcpy(&hdr, h, sizeof(hdr));
                assert_se(body + hdr.len <= reinterpret_cast<const uint8_t *>(args->buf) + sizeof(args->buf));

                BtrfsChunk chunk;
                if (btrfs_chunk_item_read(&hdr, body, &chunk) >= 0) {
                        assert_se(chunk.n_stripes > 0 && chunk.stripe_len > 0);
                        free(chunk.stripes);
                }
                BtrfsSubvolInfo info;
                (void) btrfs_root_item_read(&hdr, body, &info);
                BtrfsQuotaInfo quota;
                (void) btrfs_qgroup_item_read(&hdr, body, &quota);
                char *name;
                if (btrfs_root_backref_read(&hdr, body, &name) >= 0) {
                        assert_se(!strchr(name, '/'));
                        free(name);
                }
        }
        assert_se(r == 0 || r == -EBADMSG);
        free(args);
        return 0;
}

// Reading mount tables through libmount.
#include "libmount-util.h"

#include <errno.h>

#include "log.h"

int libmount_parse(const char *path, FILE *source, struct libmnt_table **ret_table, struct libmnt_iter **ret_iter) {
        // The stream's name is what libmount tells the mountinfo format from fstab by.
        assert_se(!source || path);
        assert_se(ret_table);
        assert_se(ret_iter);

        OwnedMntTable table{mnt_new_table()};
        OwnedMntIter iter{mnt_new_iter(MNT_ITER_FORWARD)};
        if (!table || !iter)
                return -ENOMEM;

        int r = source ? mnt_table_parse_stream(table.get(), source, path)
                : path ? mnt_table_parse_file(table.get(), path)
                       : mnt_table_parse_mtab(table.get(), nullptr);
        if (r < 0)
                return r;

        *ret_table = TAKE_PTR(table);
        *ret_iter = TAKE_PTR(iter);
        return 0;
}

int libmount_is_leaf(struct libmnt_table *table, struct libmnt_fs *fs) {
        OwnedMntIter iter{mnt_new_iter(MNT_ITER_FORWARD)};
        if (!iter)
                return log_oom();

        struct libmnt_fs *child;
        int r = mnt_table_next_child_fs(table, iter.get(), fs, &child);
        if (r < 0)
                return r;
        return r == 1;
}

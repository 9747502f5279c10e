// Reading mount tables through libmount.
#pragma once

#include <stdio.h>

#include <libmount.h>

#ifdef __cplusplus
extern "C" {
#endif

// A new table and forward iterator: filled from stream (named by path, which it then needs) when one
// is given, else from the file at path, else from the mount table. Free both with mnt_free_table()
// and mnt_free_iter(). Returns 0, -ENOMEM, or libmount's error.
int libmount_parse(const char *path, FILE *source, struct libmnt_table **ret_table, struct libmnt_iter **ret_iter);

// 1 when no entry of table is mounted below fs, 0 when one is, -ENOMEM, or libmount's error.
int libmount_is_leaf(struct libmnt_table *table, struct libmnt_fs *fs);

#ifdef __cplusplus
}

#include "owned.h"

using OwnedMntTable = Owned<struct libmnt_table, mnt_free_table>;
using OwnedMntIter = Owned<struct libmnt_iter, mnt_free_iter>;
#endif

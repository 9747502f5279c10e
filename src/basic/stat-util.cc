// Questions about inodes and file systems asked of stat results, paths and descriptors.
#include "stat-util.h"

namespace {

// A zeroed or invalidated buffer stands for "not looked at", and never matches anything.
bool stat_is_set(const struct stat *st) {
        return st && st->st_dev != 0 && st->st_mode != (mode_t) -1;
}

} // namespace

bool stat_inode_same(const struct stat *a, const struct stat *b) {
        return stat_is_set(a) && stat_is_set(b) && ((a->st_mode ^ b->st_mode) & S_IFMT) == 0 &&
               a->st_dev == b->st_dev && a->st_ino == b->st_ino;
}

// Directory entries: reading with the entry type always known, and classifying entries as files.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <stdbool.h>

#include "macro.h"

#ifdef __cplusplus
extern "C" {
#endif

// Fills in the type of an entry read from dir_fd when it is DT_UNKNOWN, by a lookup that follows no
// symlink and triggers no automount (the inode number is refreshed along with it). Returns 0, or
// -errno of the lookup: -ENOENT when the entry has vanished meanwhile.
int dirent_ensure_type(int dir_fd, struct dirent *de);
// The next entry with its type filled in; entries that vanish before their type is known are skipped.
// NULL at the end (errno 0) or on error (errno set).
struct dirent *readdir_ensure_type(DIR *d);
// As readdir_ensure_type(), skipping "." and "..".
struct dirent *readdir_no_dot(DIR *d);

// A regular file, symlink or entry of unknown type, whose name is neither hidden nor a backup name.
bool dirent_is_file(const struct dirent *de) _pure_;
// A regular file, symlink or entry of unknown type whose name does not start with '.' and, when
// suffix is not NULL, ends with suffix (backup names are not refused).
bool dirent_is_file_with_suffix(const struct dirent *de, const char *suffix) _pure_;

// closedir() in the shape of glob's close callback.
void closedir_wrapper(void *v);

#ifdef __cplusplus
}

// The entries of a directory stream as a range, "." and ".." and vanished entries skipped:
//
//   DirEntries entries{d};
//   for (struct dirent *de : entries) …
//   if (entries.error() < 0) …    // the read failed (0 at the end of the directory)
class DirEntries {
      public:
        explicit DirEntries(DIR *d) noexcept : d_(d) {}
        DirEntries(const DirEntries &) = delete;
        DirEntries &operator=(const DirEntries &) = delete;

        class iterator {
              public:
                struct dirent *operator*() const noexcept {
                        return de_;
                }
                iterator &operator++() noexcept {
                        de_ = range_->next();
                        return *this;
                }
                bool operator!=(const iterator &o) const noexcept { return de_ != o.de_; }

              private:
                friend class DirEntries;
                iterator(DirEntries *range, struct dirent *de) noexcept : range_(range), de_(de) {}
                DirEntries *range_;
                struct dirent *de_;
        };

        iterator begin() noexcept { return iterator(this, next()); }
        iterator end() noexcept { return iterator(this, nullptr); }
        // 0 while reading and at the end of the directory; -errno once a read failed.
        int error() const noexcept { return error_; }

      private:
        struct dirent *next() noexcept {
                errno = 0;
                struct dirent *de = readdir_no_dot(d_);
                if (!de && errno > 0)
                        error_ = -errno;
                return de;
        }

        DIR *d_;
        int error_ = 0;
};
#endif

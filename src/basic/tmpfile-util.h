// Temporary files and directories: hidden names next to a target, unnamed files linked into place when
// complete, unnamed scratch files and temporary directories.
#pragma once

#include <stdbool.h>
#include <stdio.h>

#include "macro.h"

// Flags of link_tmpfile_at().
typedef enum LinkTmpfileFlags : unsigned {
        LINK_TMPFILE_OVERWRITE = 1 << 0, // replace an existing target
        LINK_TMPFILE_FSYNC = 1 << 1,     // flush the file before linking, the file and its directory after
} LinkTmpfileFlags;

#ifdef __cplusplus
FLAGS_OPERATORS(LinkTmpfileFlags)

extern "C" {
#endif

// ".#" + extra + the file name of path + suffix, in path's directory; with child, path is the
// directory and there is no file-name part. The file name is cut short so the new name stays a
// valid file name. extra and suffix may be NULL. Returns 0; -EINVAL when extra or suffix holds a
// "/", they are too long together, or the result is no valid path; the path-splitting errors;
// -ENOMEM.
int tempfn_build(const char *path, const char *extra, const char *suffix, bool child, char **ret);

// tempfn_build() with "XXXXXX" as the suffix: a template for mkostemp().
int tempfn_xxxxxx(const char *path, const char *extra, char **ret);
// tempfn_build() with 16 random lowercase hex digits as the suffix.
int tempfn_random(const char *path, const char *extra, char **ret);
// ".#" + extra + 16 random hex digits inside directory (NULL: the temporary directory, tmp_dir()).
// Returns 0, tmp_dir()'s error, or tempfn_build()'s.
int tempfn_random_child(const char *directory, const char *extra, char **ret);

// Creates a file with mode 0600 (whatever the umask) from a template ending in "XXXXXX", which is
// filled in on success only. The process umask is never changed. Returns the descriptor (O_CLOEXEC),
// or -errno.
int mkostemp_safe(char *pattern);
// mkostemp_safe() with a stream of the given mode on the descriptor. Returns 0 or -errno.
int fmkostemp_safe(char *pattern, const char *mode, FILE **ret_f);
// Scope-exit clean-up of a template buffer: unlinks the file it names, unless the name still ends in
// ".XXXXXX" (the file was never made). Keeps errno.
void unlink_tempfilep(char (*p)[]);

// Creates dir_fd/path with mode 0600 (exclusively) and hands out an unlocked "w" stream on it (ret
// NULL: the file is only created). A failed stream creation unlinks the file again. Returns 0 or
// -errno.
int fopen_temporary_internal(int dir_fd, const char *path, FILE **ret_file);
// fopen_temporary_internal() of a tempfn_random() name next to target. Outputs are optional.
// Returns 0 or -errno.
int fopen_temporary_at(int dir_fd, const char *target, FILE **ret_file, char **ret_path);
// The same with a tempfn_random_child() name inside directory (NULL: the temporary directory).
int fopen_temporary_child_at(int dir_fd, const char *directory, FILE **ret_file, char **ret_path);
// fopen_temporary_at() of path between the label hooks, prepared for target as a regular file.
// Returns 0, the hooks' errors (a refused new file is removed again), or fopen_temporary_at()'s.
int fopen_temporary_at_label(int dir_fd, const char *target, const char *path, FILE **f, char **temp_path);

// A descriptor of a new file without a name in directory (NULL: the temporary directory), opened
// with flags. Returns the descriptor, -EINVAL for an empty directory, or -errno.
int open_tmpfile_unlinkable(const char *directory, int flags);

// A new file, opened with flags (which must not hold O_EXCL) and mode 0640, to become target once
// complete: unnamed in target's directory (*ret_path = NULL) where the file system allows it, else
// under a tempfn_random() name relative to dir_fd (*ret_path = that name). Returns the descriptor or
// -errno.
int open_tmpfile_linkable_at(int dir_fd, const char *target, int flags, char **ret_path);
// open_tmpfile_linkable_at() relative to the working directory, as an unlocked "w" stream. Returns 0,
// -ENOMEM when the stream can't be made, or -errno.
int fopen_tmpfile_linkable(const char *target, int flags, char **ret_path, FILE **ret_file);
// Gives the file from open_tmpfile_linkable_at() its final name target. An existing target gives
// -EEXIST unless LINK_TMPFILE_OVERWRITE. Returns 0 or -errno (the temporary name then stays).
int link_tmpfile_at(int fd, int dir_fd, const char *path, const char *target, LinkTmpfileFlags flags);
// Flushes the stream and links its file as link_tmpfile_at() relative to the working directory.
// Returns 0, -EBADF for a stream without a descriptor, or -errno.
int flink_tmpfile(FILE *f, const char *path, const char *target, LinkTmpfileFlags flags);

// mkdtemp() of a copy of template (NULL: "XXXXXX" in the temporary directory). Returns 0 or -errno.
int mkdtemp_malloc(const char *template_path, char **ret);
// mkdtemp_malloc(), then the new directory opened with flags. A failed open removes the directory
// again. Returns the descriptor or -errno.
int mkdtemp_open(const char *template_path, int flags, char **ret);

#ifdef __cplusplus
}

// Unlinks the file a template buffer names at scope exit, as unlink_tempfilep():
//   char name[] = "/tmp/x.XXXXXX";
//   UnlinkTempfile guard{name};
//   int fd = mkostemp_safe(name);
class UnlinkTempfile {
      public:
        explicit UnlinkTempfile(char *name) noexcept : name_(name) {}
        UnlinkTempfile(const UnlinkTempfile &) = delete;
        UnlinkTempfile &operator=(const UnlinkTempfile &) = delete;
        ~UnlinkTempfile() {
                if (name_)
                        unlink_tempfilep(reinterpret_cast<char(*)[]>(name_));
        }
        // Keeps the file.
        void disarm() noexcept { name_ = nullptr; }

      private:
        char *name_;
};
#endif

// Flushing files, the directory entries that name them, paths and whole file systems to disk.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Flushes the directory holding the file behind fd (for a directory: its parent). Returns 0 (also
// when /proc is missing and the file's directory can't be found: nothing is flushed); -ENOTTY for a
// special file opened without O_PATH; -EINVAL when the file has no absolute path; or -errno.
int fsync_directory_of_file(int fd);

// fsync() of fd, then of its directory. The file's error wins; a special file's -ENOTTY from the
// directory step counts as success. Returns 0 or -errno.
int fsync_full(int fd);

// fsync() of dir_fd/path (symlinks followed); an empty or NULL path flushes dir_fd itself (the working
// directory for AT_FDCWD). Returns 0 or -errno.
int fsync_path_at(int dir_fd, const char *path);

// Flushes the directory holding dir_fd/path (a final symlink is not followed); with an empty or NULL
// path, the parent of dir_fd (of the working directory for AT_FDCWD). Returns 0 or -errno.
int fsync_parent_at(int dir_fd, const char *path);

// fsync_full() of dir_fd/path (a final symlink is not followed), or of dir_fd itself for an empty or
// NULL path. Returns 0 or -errno.
int fsync_path_and_parent_at(int dir_fd, const char *path);

// syncfs() of the file system holding dir_fd/path, opened as by fsync_path_at(). Returns 0 or -errno.
int syncfs_path(int dir_fd, const char *path);

#ifdef __cplusplus
}
#endif

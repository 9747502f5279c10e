// Files for tests: reading and writing whole files and descriptors, and making the files and directories a test
// works on. Every maker throws std::system_error when the kernel refuses, so a test never goes on with a tree it
// did not get.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <system_error>
#include <string>
#include <string_view>
#include <vector>

#include "fd-util.h"

namespace vxtest {

// The error a failed system call left in errno, with what was tried: throw errno_error("mkdir " + path);
std::system_error errno_error(const std::string &what);

// The whole content of the file at path, byte for byte ("" when it cannot be read).
std::string read_file(const std::string &path);
// The whole content of the file at path, relative to dir_fd.
std::string read_file_at(int dir_fd, const std::string &path);
// What is left to read from fd: from its offset to the end, moving the offset.
std::string read_fd(int fd);
// The content of the file behind fd from offset on, read with pread(): the offset stays where it is.
std::string read_fd_at(int fd, off_t offset = 0);
// The target of the symbolic link at path (relative to dir_fd).
std::string read_link(const std::string &path);
std::string read_link_at(int dir_fd, const std::string &path);
// What fd refers to, as /proc/self/fd shows it ("" when it cannot be read).
std::string fd_target(int fd);
// The last /proc/self/mountinfo line of the mount at path, "" when nothing is mounted there.
std::string mountinfo_line(const std::string &path);
// "<mount point> <type>" of each file system the process pid has, a line each.
std::string mounts_of(pid_t pid);

// Creates or replaces the file at path with exactly content and mode, whatever the umask.
void write_file(const std::string &path, std::string_view content, mode_t mode = 0644);
void write_file_at(int dir_fd, const std::string &path, std::string_view content, mode_t mode = 0644);

// A new empty file (it must not exist yet) with exactly mode.
void make_file(const std::string &path, mode_t mode = 0644);
// A new directory with exactly mode.
void make_dir(const std::string &path, mode_t mode = 0755);
// The directory at path and the missing ones above it, as "mkdir -p" makes them.
void make_dirs(const std::string &path, mode_t mode = 0755);

// Whether anything is at path, a dangling symbolic link included.
bool exists(const std::string &path);
// lstat() of path.
struct stat lstat_of(const std::string &path);
// The permission bits (07777) of what is at path, not following a symbolic link.
mode_t mode_of(const std::string &path);
// The names in the directory at path, sorted, without "." and "..".
std::vector<std::string> entries(const std::string &path);
// The descriptors this process holds open (the one listing /proc/self/fd excluded).
size_t count_open_fds();
// Whether fd is an open descriptor of this process, and whether it is one with close-on-exec.
bool fd_is_open(int fd);
bool fd_is_cloexec(int fd);

// The process's umask, read from /proc/self/status: asking umask() would change it for a moment.
mode_t current_umask();

// A read-only stream over the bytes of s, which must outlive it.
OwnedFile memory_stream(std::string &s);
// What write(FILE *) puts into a fresh memory stream; write's result goes to *ret.
std::string written_to_stream(const std::function<int(FILE *)> &write, int *ret);
// The lines of text, without their newlines (a last line without one included).
std::vector<std::string> lines_of(const std::string &text);
// A fresh serialization file holding text, rewound to its start, read as the manager's next instance would.
OwnedFile serialization_stream_of(const std::string &text);

} // namespace vxtest

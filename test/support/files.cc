// Reading, writing and making files for tests, with every failure thrown.
#include "files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "serialize.h"

namespace vxtest {

// Reads errno at the moment it is called, so nothing that may change errno can run between the
// failed call and this one.
std::system_error errno_error(const std::string &what) {
        return std::system_error(errno, std::generic_category(), what);
}

namespace {

// Loops because write() may take only part of the content: if it accepts 4 of 10 bytes,
// remove_prefix() leaves the other 6 for the next round. Empty content makes no write at all.
void write_all(int fd, std::string_view content, const std::string &what) {
        while (!content.empty()) {
                ssize_t n = write(fd, content.data(), content.size());
                // A signal that interrupts the call before any byte moved is no failure; the same
                // bytes are tried again.
                if (n < 0 && errno == EINTR)
                        continue;
                if (n < 0)
                        throw errno_error("write " + what);
                content.remove_prefix(n);
        }
}

} // namespace

std::string read_file(const std::string &path) {
        // A failed open does not throw here: the iterator then starts at its end and the result is
        // "", unlike read_file_at(), which throws.
        std::ifstream f(path, std::ios::binary);
        try {
                return std::string(std::istreambuf_iterator<char>(f), {});
        } catch (const std::ios_base::failure &) {
                // A read that fails after the open throws from inside the stream buffer: a sysfs attribute of a
                // device that went away meanwhile (ENODEV), say.
                return "";
        }
}

std::string read_file_at(int dir_fd, const std::string &path) {
        // O_NOCTTY keeps a terminal opened by path from becoming the controlling terminal of the
        // test process.
        OwnedFd fd{openat(dir_fd, path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)};
        if (!fd)
                throw errno_error("open " + path);
        return read_fd(fd.get());
}

std::string read_fd(int fd) {
        std::string s;
        char buf[65536];
        for (;;) {
                ssize_t n = read(fd, buf, sizeof buf);
                if (n < 0 && errno == EINTR)
                        continue;
                if (n < 0)
                        throw errno_error("read");
                // Zero means end of file. On a pipe or stream socket it comes only once the
                // writing side is closed, so the call blocks until then.
                if (n == 0)
                        return s;
                s.append(buf, n);
        }
}

std::string read_fd_at(int fd, off_t offset) {
        std::string s;
        char buf[65536];
        for (;;) {
                // pread() needs a seekable file; on a pipe or socket it fails and this throws.
                ssize_t n = pread(fd, buf, sizeof buf, offset);
                if (n < 0 && errno == EINTR)
                        continue;
                if (n < 0)
                        throw errno_error("pread");
                if (n == 0)
                        return s;
                s.append(buf, n);
                offset += n;
        }
}

std::string read_link(const std::string &path) {
        return read_link_at(AT_FDCWD, path);
}

std::string read_link_at(int dir_fd, const std::string &path) {
        char buf[PATH_MAX];
        ssize_t n = readlinkat(dir_fd, path.c_str(), buf, sizeof buf);
        if (n < 0)
                throw errno_error("readlink " + path);
        // readlinkat() adds no terminating NUL, so the length it returned has to bound the string.
        return std::string(buf, n);
}

std::string fd_target(int fd) {
        char buf[PATH_MAX];
        // The link text need not be a path: a pipe shows as "pipe:[inode]". Failure gives ""
        // instead of throwing, so a closed descriptor can be asked about too.
        ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
        return n < 0 ? std::string() : std::string(buf, n);
}

std::string mountinfo_line(const std::string &path) {
        std::string info = read_file("/proc/self/mountinfo"), found;
        size_t pos = 0;
        while (pos < info.size()) {
                size_t end = info.find('\n', pos);
                std::string line = info.substr(pos, end - pos);
                // Without a final newline, end is npos: substr() has already clamped to the rest
                // of the text, and pos moves to the end to stop the loop.
                pos = end == std::string::npos ? info.size() : end + 1;
                // ID, parent, major:minor, root, then the mount point
                size_t f = 0;
                for (int i = 0; i < 4 && f != std::string::npos; i++)
                        f = line.find(' ', f + 1);
                // After four spaces f is the one before the mount point. Comparing with a space
                // appended makes "/sys" match "/sys " but not "/sys/fs ". Later lines overwrite
                // found, so among stacked mounts the last listed wins.
                if (f != std::string::npos && line.compare(f + 1, path.size() + 1, path + " ") == 0)
                        found = line;
        }
        return found;
}

std::string mounts_of(pid_t pid) {
        std::string out, all = read_file("/proc/" + std::to_string(pid) + "/mountinfo");
        for (size_t p = 0, e; (e = all.find('\n', p)) != std::string::npos; p = e + 1) {
                std::string line = all.substr(p, e - p);
                size_t f = 0;
                // Each round steps past one space, leaving f at the fifth field, the mount point.
                for (int i = 0; i < 4; i++)
                        f = line.find(' ', f) + 1;
                // The number of optional fields before " - " varies, so the type is found from
                // this separator and not by counting. "36 35 0:5 / /sys rw shared:1 - tmpfs tmpfs
                // rw" yields "/sys tmpfs".
                size_t dash = line.find(" - ");
                out += line.substr(f, line.find(' ', f) - f) + " " +
                       line.substr(dash + 3, line.find(' ', dash + 3) - dash - 3) + "\n";
        }
        return out;
}

void write_file(const std::string &path, std::string_view content, mode_t mode) {
        write_file_at(AT_FDCWD, path, content, mode);
}

void write_file_at(int dir_fd, const std::string &path, std::string_view content, mode_t mode) {
        OwnedFd fd{openat(dir_fd, path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC | O_NOCTTY, mode)};
        if (!fd)
                throw errno_error("create " + path);
        write_all(fd.get(), content, path);
        // The mode given to openat() is reduced by the umask and ignored for a file that already
        // exists; fchmod() sets it exactly in both cases.
        if (fchmod(fd.get(), mode) < 0)
                throw errno_error("chmod " + path);
}

void make_file(const std::string &path, mode_t mode) {
        // O_EXCL makes an existing path an error, even when it is a dangling symbolic link.
        OwnedFd fd{open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOCTTY, mode)};
        if (!fd)
                throw errno_error("create " + path);
        if (fchmod(fd.get(), mode) < 0)
                throw errno_error("chmod " + path);
}

void make_dir(const std::string &path, mode_t mode) {
        if (mkdir(path.c_str(), mode) < 0)
                throw errno_error("mkdir " + path);
        // mkdir() applies the umask, so the exact mode needs this second step.
        if (chmod(path.c_str(), mode) < 0)
                throw errno_error("chmod " + path);
}

void make_dirs(const std::string &path, mode_t mode) {
        // Makes each prefix that ends before a slash or at the end: "/a/b" gives "/a", then
        // "/a/b". Starting at 1 skips the leading slash.
        for (size_t i = 1; i <= path.size(); i++) {
                if (i < path.size() && path[i] != '/')
                        continue;
                std::string prefix = path.substr(0, i);
                // Directories already there keep their mode; new ones get mode less the umask, as
                // there is no chmod() here.
                if (mkdir(prefix.c_str(), mode) < 0 && errno != EEXIST)
                        throw errno_error("mkdir " + prefix);
        }
}

bool exists(const std::string &path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0;
}

struct stat lstat_of(const std::string &path) {
        struct stat st;
        if (lstat(path.c_str(), &st) < 0)
                throw errno_error("lstat " + path);
        return st;
}

mode_t mode_of(const std::string &path) {
        // The mask drops the file type bits but keeps set-user-ID, set-group-ID and sticky.
        return lstat_of(path).st_mode & 07777;
}

std::vector<std::string> entries(const std::string &path) {
        OwnedDir d{opendir(path.c_str())};
        if (!d)
                throw errno_error("opendir " + path);
        std::vector<std::string> names;
        while (struct dirent *de = readdir(d.get()))
                if (strcmp(de->d_name, ".") != 0 && strcmp(de->d_name, "..") != 0)
                        names.push_back(de->d_name);
        // readdir() promises no order; sorting lets tests compare against a fixed list.
        std::sort(names.begin(), names.end());
        return names;
}

size_t count_open_fds() {
        // The descriptor opendir() holds during the listing appears in it as well, hence the minus
        // one.
        return entries("/proc/self/fd").size() - 1;
}

bool fd_is_open(int fd) {
        return fcntl(fd, F_GETFD) >= 0;
}

bool fd_is_cloexec(int fd) {
        int flags = fcntl(fd, F_GETFD);
        // The sign is checked first because -1 has every bit set and would otherwise pass as
        // close-on-exec.
        return flags >= 0 && (flags & FD_CLOEXEC);
}

mode_t current_umask() {
        std::string status = read_file("/proc/self/status");
        size_t at = status.find("\nUmask:\t");
        if (at == std::string::npos)
                throw std::runtime_error("no umask in /proc/self/status");
        // The 8 skips newline, "Umask:" and tab; the digits are octal, so "0022" becomes 022.
        return static_cast<mode_t>(std::stoul(status.substr(at + 8), nullptr, 8));
}

OwnedFile memory_stream(std::string &s) {
        // The stream reads the string's own buffer without a copy, so s must not be resized while
        // it is open.
        OwnedFile f{fmemopen(s.data(), s.size(), "r")};
        if (!f)
                throw errno_error("fmemopen");
        return f;
}

std::vector<std::string> lines_of(const std::string &text) {
        std::vector<std::string> lines;
        std::istringstream in(text);
        // Empty lines in the middle are kept: "a\n\nb\n" gives "a", "" and "b". Empty text gives
        // no lines.
        for (std::string l; std::getline(in, l);)
                lines.push_back(l);
        return lines;
}

std::string written_to_stream(const std::function<int(FILE *)> &write, int *ret) {
        char *buf = nullptr;
        size_t size = 0;
        FILE *f = open_memstream(&buf, &size);
        if (!f)
                throw errno_error("open_memstream");
        *ret = write(f);
        // buf and size are only settled once the stream is flushed or closed, so this comes before
        // they are read.
        fclose(f);
        // Built from the explicit size, so NUL bytes that were written survive.
        std::string s{buf, size};
        free(buf);
        return s;
}

OwnedFile serialization_stream_of(const std::string &text) {
        FILE *f = nullptr;
        // The error comes back as a negative errno value and not in errno, hence -r in place of
        // errno_error().
        if (int r = open_serialization_file("vexmora-test", &f); r < 0)
                throw std::system_error(-r, std::generic_category(), "open_serialization_file");
        // Takes ownership before the writing, so the stream is closed if fputs() fails and this
        // throws.
        OwnedFile owned{f};
        if (fputs(text.c_str(), f) < 0)
                throw errno_error("fputs");
        // Flushes the buffered text and moves to the start; without it the reader would begin at
        // the end.
        rewind(f);
        return owned;
}

} // namespace vxtest

// A scratch directory under /tmp for one test, removed with everything in it.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>

namespace vxtest {

class TempDir {
      public:
        // The directory is /tmp/<prefix>-XXXXXX.
        explicit TempDir(const std::string &prefix) {
                std::string t = "/tmp/" + prefix + "-XXXXXX";
                if (!mkdtemp(t.data()))
                        throw std::system_error(errno, std::generic_category(), "mkdtemp");
                path_ = t;
        }
        ~TempDir() { std::filesystem::remove_all(path_); }
        TempDir(const TempDir &) = delete;
        TempDir &operator=(const TempDir &) = delete;

        const std::string &path() const { return path_; }
        std::string operator/(const std::string &name) const { return path_ + "/" + name; }

      private:
        std::string path_;
};

// The whole content of the file at path, byte for byte ("" when it cannot be read).
inline std::string read_file(const std::string &path) {
        std::ifstream f(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
}

// Creates or replaces the file at path with exactly content and mode. Throws std::system_error.
inline void write_file(const std::string &path, std::string_view content, mode_t mode = 0644) {
        int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, mode);
        if (fd < 0)
                throw std::system_error(errno, std::generic_category(), "create " + path);
        bool ok = write(fd, content.data(), content.size()) == (ssize_t) content.size() && fchmod(fd, mode) == 0;
        int e = errno;
        close(fd);
        if (!ok)
                throw std::system_error(e, std::generic_category(), "write " + path);
}

} // namespace vxtest

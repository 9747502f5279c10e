// A scratch directory under /tmp for one test, removed with everything in it.
#pragma once

#include <errno.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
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

} // namespace vxtest

// A scratch directory under /tmp for one test, removed with everything in it.
#pragma once

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "files.h"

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
        ~TempDir() {
                std::error_code ignored; // a destructor must not throw
                std::filesystem::remove_all(path_, ignored);
        }
        TempDir(const TempDir &) = delete;
        TempDir &operator=(const TempDir &) = delete;

        const std::string &path() const { return path_; }
        std::string operator/(const std::string &name) const { return path_ + "/" + name; }

        // Writes the file name in the directory (write_file()) and returns its path.
        std::string file(const std::string &name, std::string_view content, mode_t mode = 0644) const {
                std::string p = *this / name;
                write_file(p, content, mode);
                return p;
        }

      private:
        std::string path_;
};

} // namespace vxtest

// gperf's lookup over a set of keys, generated and compiled at run time: the peer that a perfect-hash
// keyword table is compared with, answer for answer and instruction for instruction.
#pragma once

#include <dlfcn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace vxtest {

// gperf's generated function: the keyword equal to the len bytes at str, or NULL.
typedef const char *(*GperfLookup)(const char *str, size_t len);

class GperfPeer {
      public:
        // Writes the keys as a gperf input under dir, runs gperf on it and builds the output with the
        // C compiler cc at -O2. Throws std::runtime_error when either program fails.
        GperfPeer(const std::vector<std::string> &keys, const std::string &dir, const std::string &cc) {
                std::ofstream in(dir + "/keys.gperf");
                in << "%{\n#include <stddef.h>\n%}\n%language=ANSI-C\n%readonly-tables\n%compare-lengths\n"
                      "%define lookup-function-name gperf_peer_lookup\n%%\n";
                for (const std::string &k : keys)
                        in << k << "\n";
                in << "%%\n";
                in.close();
                run("gperf --output-file=" + dir + "/keys.c " + dir + "/keys.gperf");
                run(cc + " -O2 -fPIC -shared -w -o " + dir + "/keys.so " + dir + "/keys.c");
                handle_ = dlopen((dir + "/keys.so").c_str(), RTLD_NOW | RTLD_LOCAL);
                if (!handle_)
                        throw std::runtime_error(std::string("dlopen: ") + dlerror());
                lookup_ = reinterpret_cast<GperfLookup>(dlsym(handle_, "gperf_peer_lookup"));
                if (!lookup_)
                        throw std::runtime_error("gperf_peer_lookup not found");
        }
        ~GperfPeer() {
                if (handle_)
                        dlclose(handle_);
        }
        GperfPeer(const GperfPeer &) = delete;
        GperfPeer &operator=(const GperfPeer &) = delete;

        GperfLookup lookup() const { return lookup_; }

        // Whether gperf can be run at all, for a skip.
        static bool available() { return system("gperf --version >/dev/null 2>&1") == 0; }

      private:
        static void run(const std::string &command) {
                int r = system((command + " 2>&1").c_str());
                if (r != 0)
                        throw std::runtime_error(command + ": exit status " + std::to_string(WEXITSTATUS(r)));
        }

        void *handle_ = nullptr;
        GperfLookup lookup_ = nullptr;
};

} // namespace vxtest

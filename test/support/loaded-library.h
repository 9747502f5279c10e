// Where run-time opened libraries come from: the files behind paths and behind loaded functions.
#pragma once

#include <dlfcn.h>
#include <stdlib.h>

#include <string>

namespace vxtest {

// The path with every symlink resolved, "" when it does not resolve.
inline std::string real_path(const std::string &p) {
        char *real = realpath(p.c_str(), nullptr);
        std::string s = real ?: "";
        free(real);
        return s;
}

// The file a loaded function lives in, symlinks resolved; "" when it is in none.
inline std::string library_of(void *f) {
        Dl_info info;
        if (dladdr(f, &info) == 0 || !info.dli_fname)
                return "";
        std::string real = real_path(info.dli_fname);
        return real.empty() ? info.dli_fname : real;
}

} // namespace vxtest

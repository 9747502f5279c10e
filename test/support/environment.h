// Setting up the environment of a test process: meant for forked children, which change it freely.
#pragma once

#include <stdlib.h>

#include <initializer_list>
#include <utility>

namespace vxtest {

// Unsets each of the names in clear, then sets each pair whose value is not NULL.
inline void set_environment(std::initializer_list<const char *> clear,
                            std::initializer_list<std::pair<const char *, const char *>> set) {
        for (const char *n : clear)
                unsetenv(n);
        for (auto [n, v] : set)
                if (v)
                        setenv(n, v, 1);
}

} // namespace vxtest

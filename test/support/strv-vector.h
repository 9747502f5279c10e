// String vectors of the library as standard containers, for comparing them in assertions.
#pragma once

#include <string>
#include <vector>

namespace vxtest {

// The elements of a NULL-terminated vector; NULL is the empty vector.
inline std::vector<std::string> strv_to_vector(char *const *l) {
        std::vector<std::string> v;
        for (char *const *i = l; i && *i; i++)
                v.emplace_back(*i);
        return v;
}

} // namespace vxtest

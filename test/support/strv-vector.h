// String vectors of the library as standard containers, for comparing them in assertions, and the other way
// round for calls that take an argument vector.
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

// A NULL-terminated vector pointing into v's strings (which must outlive it), for calls that take argv.
inline std::vector<char *> c_vector(const std::vector<std::string> &v) {
        std::vector<char *> c;
        for (const std::string &s : v)
                c.push_back(const_cast<char *>(s.c_str()));
        c.push_back(nullptr);
        return c;
}

} // namespace vxtest

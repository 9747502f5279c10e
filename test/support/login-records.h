// The login-records files as a test reads them back: each a sequence of struct utmpx.
#pragma once

#include <gtest/gtest.h>

#include <string.h>
#include <utmpx.h>

#include <string>
#include <vector>

#include "files.h"

namespace vxtest {

// The records in the file at path; a size that is no whole number of them fails the test.
inline std::vector<struct utmpx> read_login_records(const char *path) {
        std::string bytes = read_file(path);
        EXPECT_EQ(bytes.size() % sizeof(struct utmpx), 0u);
        std::vector<struct utmpx> v(bytes.size() / sizeof(struct utmpx));
        if (!v.empty())
                memcpy(v.data(), bytes.data(), v.size() * sizeof(struct utmpx));
        return v;
}

} // namespace vxtest

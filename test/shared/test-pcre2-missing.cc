// A system without libpcre2-8: pattern calls fail as unsupported. A program of its own, as every program that
// links the shared library maps libpcre2-8 through libselinux, and the loader then finds the mapped copy by
// its name whatever is on disk; this one carries only the code it calls (cmake/VxLibrary.cmake).
#include <errno.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "pcre2-util.h"
#include "sandbox.h"

namespace {

bool library_mapped() {
        std::ifstream maps("/proc/self/maps");
        std::string line;
        while (std::getline(maps, line))
                if (line.find("libpcre2-8.so") != std::string::npos)
                        return true;
        return false;
}

TEST(Pcre2, MissingLibrary) {
        ASSERT_FALSE(library_mapped()) << "a library this program links maps libpcre2-8";
        vxtest::SandboxOptions o;
        o.binds = {{"/dev/null", VX_PCRE2_LIBRARY}};
        vxtest::run_in_sandbox(o, [](vxtest::Sandbox &) {
                EXPECT_EQ(dlopen_pcre2(), -EOPNOTSUPP);
                EXPECT_EQ(pattern_compile_and_log("a", PATTERN_COMPILE_CASE_AUTO, nullptr), -EOPNOTSUPP);
                EXPECT_FALSE(library_mapped());
        });
}

} // namespace

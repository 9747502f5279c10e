// The processor's features as the kernel reports them in /proc/cpuinfo, read from the processor itself.
#include <gtest/gtest.h>

#include <sstream>
#include <set>
#include <string>

#include "cpu-features.h"
#include "files.h"

namespace {

// The words of the first "flags" (x86_64) or "Features" (arm64) line of /proc/cpuinfo.
std::set<std::string> cpuinfo_features() {
        std::istringstream lines(vxtest::read_file("/proc/cpuinfo"));
        for (std::string line; std::getline(lines, line);) {
                if (!line.starts_with("flags") && !line.starts_with("Features"))
                        continue;
                std::istringstream words(line.substr(line.find(':') + 1));
                std::set<std::string> out;
                for (std::string w; words >> w;)
                        out.insert(w);
                return out;
        }
        return {};
}

// Features that the kernel lists as the processor has them, present or not: no kernel hides them.
#if defined(__x86_64__)
const char *const kStable[] = {"fpu",   "cx8",       "cmov", "mmx",    "fxsr",   "sse",    "sse2", "pni",
                               "ssse3", "pclmulqdq", "cx16", "sse4_1", "sse4_2", "popcnt", "aes",  "lm"};
#elif defined(__aarch64__)
const char *const kStable[] = {"fp",      "asimd", "aes",     "pmull",    "sha1",  "sha2", "crc32",
                               "atomics", "fphp",  "asimdhp", "asimdrdm", "jscvt", "fcma", "lrcpc"};
#endif

TEST(CpuFeatures, WhatTheKernelReports) {
#if defined(__x86_64__) || defined(__aarch64__)
        std::set<std::string> listed = cpuinfo_features();
        ASSERT_FALSE(listed.empty());
        for (const char *f : kStable)
                EXPECT_EQ(has_cpu_with_flag(f), listed.count(f) > 0) << f;
        // Every processor of the architecture has the first of them.
        EXPECT_TRUE(has_cpu_with_flag(kStable[0]));
#else
        GTEST_SKIP() << "no feature of this architecture is read";
#endif
        EXPECT_FALSE(has_cpu_with_flag("vx-no-such-feature"));
        EXPECT_FALSE(has_cpu_with_flag(""));
        // Names are as /proc/cpuinfo writes them, in lower case.
        EXPECT_FALSE(has_cpu_with_flag("SSE2"));
        EXPECT_FALSE(has_cpu_with_flag("FP"));
}

} // namespace

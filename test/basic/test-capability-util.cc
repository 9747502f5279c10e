// Capabilities of the calling process.
#include <gtest/gtest.h>

#include <linux/capability.h>

#include <fstream>
#include <string>

#include "capability-util.h"

namespace {

// The effective set as the kernel reports it, for comparison.
uint64_t effective_from_proc() {
        std::ifstream f("/proc/self/status");
        std::string line;
        while (std::getline(f, line))
                if (line.rfind("CapEff:", 0) == 0)
                        return std::stoull(line.substr(7), nullptr, 16);
        ADD_FAILURE() << "no CapEff line";
        return 0;
}

TEST(HaveEffectiveCap, AgreesWithTheKernelForEveryCapability) {
        uint64_t eff = effective_from_proc();
        for (int cap = 0; cap <= CAP_LAST_CAP; cap++)
                EXPECT_EQ(have_effective_cap(cap), (int) ((eff >> cap) & 1)) << cap;
        EXPECT_LT(have_effective_cap(1000), 0);
}

} // namespace

// Tests of the hardware clock's time scale as the adjtime file tells it.
#include <gtest/gtest.h>

#include <errno.h>

#include "clock-util.h"
#include "temp-dir.h"

namespace {

TEST(ClockIsLocaltime, ThirdLineDecides) {
        const struct {
                const char *text; // NULL: no file
                int result;
        } cases[] = {
                {"0.0 0 0\n0\nLOCAL\n", 1},
                {"0.0 0 0\n0\nLOCAL", 1},
                {"0.0 0 0\n0\nUTC\n", 0},
                {"0.0 0 0\n0\nlocal\n", 0},
                {"0.0 0 0\n0\n", 0},
                {"", 0},
                {nullptr, 0},
        };
        vxtest::TempDir dir("adjtime");
        for (const auto &c : cases) {
                std::string path = dir / "adjtime";
                if (c.text)
                        dir.file("adjtime", c.text);
                else
                        unlink(path.c_str());
                EXPECT_EQ(clock_is_localtime(path.c_str()), c.result) << (c.text ?: "(missing)");
        }
        // A directory cannot be read.
        EXPECT_EQ(clock_is_localtime(dir.path().c_str()), -EISDIR);
}

} // namespace

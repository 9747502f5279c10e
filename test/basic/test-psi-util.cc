// Pressure-stall files: parsing their lines and telling whether the kernel offers them.
#include <gtest/gtest.h>

#include <errno.h>
#include <sys/mount.h>

#include <string>
#include <thread>

#include "death-text.h"
#include "parse-util.h"
#include "poisoned.h"
#include "psi-util.h"
#include "sandbox.h"
#include "temp-dir.h"

namespace {

uint64_t fixed(unsigned long long i, unsigned long long f) {
        uint64_t v;
        EXPECT_EQ(store_loadavg_fixed_point(i, f, &v), 0);
        return v;
}

TEST(ReadResourcePressure, LinesAndRefusals) {
        vxtest::TempDir tmp{"test-psi-util"};
        const std::string both = tmp.file("both", "some avg10=1.50 avg60=0.25 avg300=0.00 total=123456\n"
                                                  "full avg10=0.10 avg60=0.20 avg300=0.30 total=7\n");

        ResourcePressure rp;
        ASSERT_EQ(read_resource_pressure(both.c_str(), PRESSURE_TYPE_SOME, &rp), 0);
        EXPECT_EQ(rp.avg10, fixed(1, 50));
        EXPECT_EQ(rp.avg60, fixed(0, 25));
        EXPECT_EQ(rp.avg300, 0u);
        EXPECT_EQ(rp.total, 123456u);
        ASSERT_EQ(read_resource_pressure(both.c_str(), PRESSURE_TYPE_FULL, &rp), 0);
        EXPECT_EQ(rp.avg300, fixed(0, 30));
        EXPECT_EQ(rp.total, 7u);

        struct {
                const char *content;
                PressureType type;
                int expected;
        } const cases[] = {
                {"some avg10=0.00 avg60=0.00 avg300=0.00 total=0\n", PRESSURE_TYPE_SOME, 0},
                {"some total=0 avg300=0.00 avg10=0.00 other=1 avg60=0.00\n", PRESSURE_TYPE_SOME, 0},
                {"some avg10=0.00 avg60=0.00 avg300=0.00\n", PRESSURE_TYPE_SOME, -EINVAL},
                {"some avg10=0.00 avg10=0.00 avg60=0.00 avg300=0.00 total=0\n", PRESSURE_TYPE_SOME, -EINVAL},
                {"some avg10=x avg60=0.00 avg300=0.00 total=0\n", PRESSURE_TYPE_SOME, -EINVAL},
                {"some avg10=0.00 avg60=0.00 avg300=0.00 total=-1\n", PRESSURE_TYPE_SOME, -ERANGE},
                {"some avg10=0.00 avg60=0.00 avg300=0.00 total=0\n", PRESSURE_TYPE_FULL, -ENODATA},
                {"something avg10=0.00 avg60=0.00 avg300=0.00 total=0\n", PRESSURE_TYPE_SOME, -ENODATA},
                {"", PRESSURE_TYPE_SOME, -ENODATA},
        };
        for (const auto &c : cases) {
                const std::string path = tmp.file("case", c.content);
                vxtest::Poisoned<ResourcePressure> out;
                int r = read_resource_pressure(path.c_str(), c.type, out.put());
                EXPECT_EQ(r, c.expected) << c.content;
                if (r < 0) {
                        EXPECT_TRUE(out.untouched()) << c.content;
                }
        }

        EXPECT_EQ(read_resource_pressure((tmp.path() + "/missing").c_str(), PRESSURE_TYPE_SOME, &rp), -ENOENT);
}

TEST(IsPressureSupported, CachedPerThread) {
        // Without pressure files the answer is no, but only for threads that had not asked yet.
        vxtest::run_in_sandbox({}, [](vxtest::Sandbox &) {
                int before = is_pressure_supported();
                ASSERT_GE(before, 0);
                ASSERT_EQ(mount("tmpfs", "/proc/pressure", "tmpfs", 0, nullptr), 0) << strerror(errno);
                EXPECT_EQ(is_pressure_supported(), before);
                int other = -1;
                std::thread([&] { other = is_pressure_supported(); }).join();
                EXPECT_EQ(other, 0);
        });
}

TEST(ReadResourcePressureDeathTest, UnknownType) {
        ResourcePressure rp;
        EXPECT_DEATH(read_resource_pressure("/proc/pressure/cpu", PressureType(2), &rp),
                     vxtest::assertion_failed("IN_SET(type, PRESSURE_TYPE_SOME, PRESSURE_TYPE_FULL)"));
}

} // namespace

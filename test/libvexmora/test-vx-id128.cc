// 128-bit identifiers: the plain and dashed text forms, comparison and the null value.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <string.h>

#include <string>
#include <thread>

#include "id128-util.h"
#include "sandbox.h"
#include "temp-dir.h"
#include "vexmora/vx-id128.h"

namespace {

vx_id128_t counting_id() {
        vx_id128_t id;
        for (unsigned i = 0; i < 16; i++)
                id.bytes[i] = (uint8_t) i;
        return id;
}

TEST(VxId128, ToStringWritesBytesInMemoryOrderLowercase) {
        char buf[33];
        memset(buf, 'x', sizeof(buf));
        EXPECT_EQ(vx_id128_to_string(counting_id(), buf), buf);
        EXPECT_STREQ(buf, "000102030405060708090a0b0c0d0e0f");

        vx_id128_t high;
        memset(high.bytes, 0xAB, sizeof(high.bytes));
        EXPECT_STREQ(vx_id128_to_string(high, buf), "abababababababababababababababab");
}

TEST(VxId128, FromStringAcceptsBothFormsInEitherCase) {
        const char *accepted[] = {
                "000102030405060708090a0b0c0d0e0f",
                "000102030405060708090A0B0C0D0E0F",
                "00010203-0405-0607-0809-0a0b0c0d0e0f",
                "00010203-0405-0607-0809-0A0B0C0D0E0F",
        };
        for (const char *s : accepted) {
                SCOPED_TRACE(s);
                vx_id128_t id = VX_ID128_NULL;
                ASSERT_EQ(vx_id128_from_string(s, &id), 0);
                EXPECT_TRUE(vx_id128_equal(id, counting_id()));
                EXPECT_EQ(vx_id128_from_string(s, nullptr), 0);
        }
}

TEST(VxId128, FromStringRefusesEverythingElseAndLeavesTheOutputAlone) {
        const char *refused[] = {
                "",
                "000102030405060708090a0b0c0d0e0",     // 31 digits
                "000102030405060708090a0b0c0d0e0f0",   // 33 digits
                "000102030405060708090a0b0c0d0e0f ",   // trailing space
                " 000102030405060708090a0b0c0d0e0f",   // leading space
                "000102030405060708090a0b0c0d0e0g",    // not hex
                "00010203-0405-0607-0809-0a0b0c0d0e0", // dashed, one digit short
                "00010203-0405-0607-08090a0b0c0d0e0f", // a dash missing
                "000102030405-0607-0809-0a0b0c0d0e0f", // the dash at 8 missing: a later one is not accepted
                "00010203-04050607-0809-0a0b0c0d0e0f-",
                "0001020-30405-0607-0809-0a0b0c0d0e0f", // dash at 7
                "00010203--0405-0607-0809-0a0b0c0d0e0f",
                "00010203-0405-0607-0809-0a0b0c0d0e0f0", // one too many
                "0-00102030405060708090a0b0c0d0e0f",
        };
        const vx_id128_t canary = counting_id();
        for (const char *s : refused) {
                SCOPED_TRACE(s);
                vx_id128_t id = canary;
                EXPECT_EQ(vx_id128_from_string(s, &id), -EINVAL);
                EXPECT_TRUE(vx_id128_equal(id, canary));
        }
        EXPECT_EQ(vx_id128_from_string(nullptr, nullptr), -EINVAL);
}

TEST(VxId128, NullAndEquality) {
        EXPECT_TRUE(vx_id128_is_null(VX_ID128_NULL));
        EXPECT_FALSE(vx_id128_is_null(counting_id()));

        // Any single byte set makes an id non-null and unequal, whichever half it is in.
        for (unsigned i = 0; i < 16; i++) {
                vx_id128_t id = VX_ID128_NULL;
                id.bytes[i] = 1;
                EXPECT_FALSE(vx_id128_is_null(id)) << i;
                EXPECT_FALSE(vx_id128_equal(id, VX_ID128_NULL)) << i;
                EXPECT_TRUE(vx_id128_equal(id, id)) << i;
        }
}

TEST(VxId128, TextRoundTrip) {
        vx_id128_t id;
        for (unsigned i = 0; i < 16; i++)
                id.bytes[i] = (uint8_t) (0xF0 - i * 13);
        char buf[33];
        vx_id128_t back = VX_ID128_NULL;
        ASSERT_EQ(vx_id128_from_string(vx_id128_to_string(id, buf), &back), 0);
        EXPECT_TRUE(vx_id128_equal(back, id));
}

TEST(Id128ReadFd, ByLengthAndForm) {
        const std::string plain = "000102030405060708090a0b0c0d0e0f", uuid = "00010203-0405-0607-0809-0a0b0c0d0e0f";
        const std::string zeros(32, '0');
        struct {
                std::string content;
                Id128Flag flags;
                int result;
        } cases[] = {
                {"", ID128_FORMAT_ANY, -ENOMEDIUM},
                {"uninitialized\n", ID128_FORMAT_ANY, -ENOPKG},
                {"uninitialized", ID128_FORMAT_ANY, -ENOPKG},
                {"abcdefghijklm", ID128_FORMAT_ANY, -EINVAL},
                {plain, ID128_FORMAT_PLAIN, 0},
                {plain + "\n", ID128_FORMAT_PLAIN, 0},
                {plain + "\n\n", ID128_FORMAT_PLAIN, -EUCLEAN},
                {plain + "x", ID128_FORMAT_PLAIN, -EUCLEAN},
                {plain, ID128_FORMAT_UUID, -EUCLEAN},
                {uuid, ID128_FORMAT_UUID, 0},
                {uuid + "\n", ID128_FORMAT_ANY, 0},
                {uuid, ID128_FORMAT_PLAIN, -EUCLEAN},
                {std::string(32, 'x'), ID128_FORMAT_PLAIN, -EUCLEAN},
                {zeros, ID128_FORMAT_PLAIN | ID128_FORBID_NULL, -ENOMEDIUM},
                {plain + plain, ID128_FORMAT_ANY, -EUCLEAN},
        };
        vxtest::TempDir dir("id128");
        for (const auto &c : cases) {
                SCOPED_TRACE(c.content);
                vxtest::write_file(dir / "id", c.content);
                vx_id128_t id = VX_ID128_NULL;
                id.bytes[0] = 0xAA;
                vx_id128_t before = id;
                EXPECT_EQ(id128_read_at(AT_FDCWD, (dir / "id").c_str(), c.flags, &id), c.result);
                EXPECT_TRUE(vx_id128_equal(id, c.result == 0 ? counting_id() : before));
        }

        vx_id128_t id;
        ASSERT_EQ(id128_read_at(AT_FDCWD, (dir / "id").c_str(), ID128_FORMAT_ANY, nullptr), -EUCLEAN);
        vxtest::write_file(dir / "id", zeros);
        ASSERT_EQ(id128_read_at(AT_FDCWD, (dir / "id").c_str(), ID128_FORMAT_PLAIN, &id), 0);
        EXPECT_TRUE(vx_id128_is_null(id));
        EXPECT_EQ(id128_read_at(AT_FDCWD, (dir / "missing").c_str(), ID128_FORMAT_ANY, &id), -ENOENT);
}

TEST(VxId128, BootAndMachineIdsAreTheSystemsOwn) {
        vx_id128_t boot, again, expected;
        ASSERT_EQ(vx_id128_get_boot(&boot), 0);
        std::string text = vxtest::read_file("/proc/sys/kernel/random/boot_id");
        ASSERT_EQ(vx_id128_from_string(text.substr(0, 36).c_str(), &expected), 0);
        EXPECT_TRUE(vx_id128_equal(boot, expected));
        ASSERT_EQ(vx_id128_get_boot(&again), 0);
        EXPECT_TRUE(vx_id128_equal(boot, again));
        EXPECT_EQ(vx_id128_get_boot(nullptr), 0);

        // Each thread reads it for itself: a machine ID replaced meanwhile is seen by a new thread only.
        vxtest::SandboxOptions o;
        o.pid_ns = false;
        ASSERT_NO_FATAL_FAILURE(vxtest::run_in_sandbox(o, [](vxtest::Sandbox &sb) {
                const char *one = "0123456789abcdef0123456789abcdef\n", *two = "fedcba9876543210fedcba9876543210\n";
                std::string f = sb.root + "/machine-id";
                vxtest::write_file(f, one);
                ASSERT_EQ(mount(f.c_str(), "/etc/machine-id", nullptr, MS_BIND, nullptr), 0) << strerror(errno);

                char buf[33];
                vx_id128_t id;
                std::thread([&] {
                        ASSERT_EQ(vx_id128_get_machine(&id), 0);
                        EXPECT_STREQ(vx_id128_to_string(id, buf), "0123456789abcdef0123456789abcdef");
                        vxtest::write_file(f, two);
                        ASSERT_EQ(vx_id128_get_machine(&id), 0);
                        EXPECT_STREQ(vx_id128_to_string(id, buf), "0123456789abcdef0123456789abcdef");
                }).join();
                std::thread([&] {
                        ASSERT_EQ(vx_id128_get_machine(&id), 0);
                        EXPECT_STREQ(vx_id128_to_string(id, buf), "fedcba9876543210fedcba9876543210");
                }).join();

                // A failure is not kept: once the file is good again, so is the answer.
                vxtest::write_file(f, "uninitialized\n");
                std::thread([&] {
                        EXPECT_EQ(vx_id128_get_machine(&id), -ENOPKG);
                        vxtest::write_file(f, one);
                        EXPECT_EQ(vx_id128_get_machine(&id), 0);
                }).join();
        }));
}

} // namespace

// The OEM strings that qemu put into the guest's SMBIOS tables, read back as the credential import reads them.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>

#include <string>

#include "smbios11.h"

namespace {

TEST(VmSmbios11, OemStringsOfTheFirmware) {
        setenv("container", "", 1);
        char *data = nullptr;
        size_t size = 0;
        ASSERT_EQ(read_smbios11_field(0, 1024 * 1024, &data, &size), 0);
        EXPECT_EQ(std::string(data, size), std::string("vexmora.test=one\0second\0\0", 25));
        EXPECT_EQ(data[size], '\0');
        free(data);
        // One structure only: the next index ends the walk.
        EXPECT_EQ(read_smbios11_field(1, 1024 * 1024, &data, &size), -ENOENT);
}

} // namespace

// Credentials that qemu hands the guest through its firmware configuration device and the SMBIOS OEM
// strings, imported for real into /run/credentials/@system.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "files.h"
#include "import-creds.h"
#include "log-capture.h"

namespace {

TEST(VmImportCredentials, FirmwareSources) {
        std::string log = vxtest::capture_log([] { EXPECT_EQ(import_credentials(), 0); });
        EXPECT_EQ(vxtest::read_file("/run/credentials/@system/fwcred"), "from-fw-cfg");
        EXPECT_EQ(vxtest::read_file("/run/credentials/@system/smbcred"), "from-smbios");
        EXPECT_EQ(vxtest::read_file("/run/credentials/@system/smbbin"), "hi");
        EXPECT_LOGGED(log, "Received regular credentials: fwcred, smbbin, smbcred");
        EXPECT_STREQ(getenv("CREDENTIALS_DIRECTORY"), "/run/credentials/@system");
        EXPECT_EQ(vxtest::mode_of("/run/credentials/@system/fwcred") & 07777, 0400u);
        std::string mi = vxtest::mountinfo_line("/run/credentials/@system");
        EXPECT_NE(mi.find(" ro,"), std::string::npos) << mi;
        EXPECT_NE(mi.find("nosuid,nodev,noexec"), std::string::npos) << mi;
}

} // namespace

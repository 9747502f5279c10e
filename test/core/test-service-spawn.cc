// Spawning a service's processes: the flags each command kind runs with, and the label of its program.
#include <gtest/gtest.h>

#include <errno.h>

#include "death-text.h"
#include "selinux-util.h"
#include "service.h"

namespace {

TEST(ServiceSpawn, ExecFlagsPerCommand) {
        struct Row {
                ServiceExecCommand id;
                ExecFlags credential;
                uint32_t flags;
        };
        const Row rows[] = {
                {SERVICE_EXEC_CONDITION, ExecFlags(0), 0x87},
                {SERVICE_EXEC_START_PRE, ExecFlags(0), 0x4487},
                {SERVICE_EXEC_START, EXEC_CREDENTIALS_FRESH, 0x6C07},
                {SERVICE_EXEC_START, EXEC_CREDENTIALS, 0x6A07},
                {SERVICE_EXEC_START_POST, ExecFlags(0), 0x383},
                {SERVICE_EXEC_RELOAD, ExecFlags(0), 0x183},
                {SERVICE_EXEC_STOP, ExecFlags(0), 0x1183},
                {SERVICE_EXEC_STOP_POST, ExecFlags(0), 0x1183},
        };
        for (const Row &r : rows)
                EXPECT_EQ(service_exec_flags(r.id, r.credential), r.flags) << r.id;
}

TEST(ServiceSpawn, ExecFlagsRefuseWrongCredentialFlag) {
        EXPECT_DEATH((void) service_exec_flags(SERVICE_EXEC_START, ExecFlags(0)),
                     vxtest::assertion_failed("IN_SET(credential_flag, EXEC_CREDENTIALS, EXEC_CREDENTIALS_FRESH)"));
        EXPECT_DEATH((void) service_exec_flags(SERVICE_EXEC_STOP, EXEC_CREDENTIALS),
                     vxtest::assertion_failed("credential_flag == 0"));
}

TEST(ServiceSpawn, NoSelinuxLabelWithoutSelinux) {
        if (mac_selinux_use())
                GTEST_SKIP() << "SELinux is in use here";
        Service s = {};
        char *label = nullptr;
        EXPECT_EQ(service_determine_exec_selinux_label(&s, &label), -ENODATA);
        EXPECT_EQ(label, nullptr);
}

} // namespace

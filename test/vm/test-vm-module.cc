// Kernel modules loaded through libkmod on the guest's own kernel: the dummy module's file, indexed here by
// depmod, is inserted and then found loaded; a built-in one is told apart.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <string>

#include "log-capture.h"
#include "module-util.h"

namespace {

TEST(Module, InsertedThenAlreadyLoaded) {
        struct utsname u;
        ASSERT_EQ(uname(&u), 0);
        std::string depmod = "/usr/sbin/depmod -a " + std::string(u.release);
        ASSERT_EQ(system(depmod.c_str()), 0) << depmod;
        setenv("VEXMORA_PROC_CMDLINE", "", 1);

        struct kmod_ctx *ctx = nullptr;
        ASSERT_EQ(module_setup_context(&ctx), 0);
        std::string log = vxtest::capture_log([&] { EXPECT_EQ(module_load_and_warn(ctx, "dummy", true), 0); });
        EXPECT_LOGGED(log, "Inserted module 'dummy'");
        EXPECT_EQ(access("/sys/module/dummy", F_OK), 0);

        log = vxtest::capture_log([&] { EXPECT_EQ(module_load_and_warn(ctx, "dummy", true), 0); });
        EXPECT_LOGGED(log, "Module 'dummy' is already loaded");
        // binfmt_elf is built into every kernel package: listed in modules.builtin, never inserted.
        log = vxtest::capture_log([&] { EXPECT_EQ(module_load_and_warn(ctx, "binfmt_elf", true), 0); });
        EXPECT_LOGGED(log, "Module 'binfmt_elf' is built in");
        sym_kmod_unref(ctx);
}

} // namespace

// Tests of kernel module loading through libkmod, on a module tree of the test's own seen at the running
// kernel's /lib/modules; nothing is ever inserted into the host's kernel (CAP_SYS_MODULE is dropped first).
#include <gtest/gtest.h>

#include <errno.h>
#include <linux/capability.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <string>

#include "capability-util.h"
#include "files.h"
#include "loaded-library.h"
#include "log-capture.h"
#include "missing-peer.h"
#include "module-util.h"
#include "owned.h"
#include "sandbox.h"
#include "seccomp-fault.h"

using namespace std::string_literals;

namespace {

// A module tree with vxfake.ko (alias "vx-fake-alias"), vxother.ko and the built-in vxbuiltin, indexed by
// depmod and seen at /lib/modules/<release> of the running kernel, in a sandbox without CAP_SYS_MODULE.
void with_fake_module_tree(const std::string &cmdline, const std::function<void()> &body) {
        // Read here, where the build tree is at its path whatever the sandbox's /tmp hides.
        std::string fake = vxtest::read_file(VX_FAKE_MODULE), other = vxtest::read_file(VX_FAKE_MODULE_OTHER);
        vxtest::SandboxOptions o;
        o.pid_ns = false;
        vxtest::run_in_sandbox(o, [&](vxtest::Sandbox &) {
                setenv("VEXMORA_PROC_CMDLINE", cmdline.c_str(), 1);
                if (!vxtest::exists("/usr/sbin/depmod") && !vxtest::exists("/sbin/depmod"))
                        VX_SKIP_MISSING_PEER() << "depmod (kmod) is missing";
                struct utsname u;
                ASSERT_EQ(uname(&u), 0);
                std::string tree = "/tmp/modules/lib/modules/"s + u.release;
                vxtest::make_dirs(tree + "/kernel/misc");
                vxtest::write_file(tree + "/kernel/misc/vxfake.ko", fake);
                vxtest::write_file(tree + "/kernel/misc/vxother.ko", other);
                vxtest::write_file(tree + "/modules.builtin", "kernel/fs/vxbuiltin.ko\n");
                vxtest::run_command("PATH=$PATH:/usr/sbin:/sbin depmod -b /tmp/modules "s + u.release + " 2>/dev/null");

                // /lib/modules may be missing here: an overlay over the real directory gives it, for this
                // mount namespace only.
                std::string real_lib = vxtest::real_path("/lib");
                if (!vxtest::exists("/lib/modules/"s + u.release)) {
                        vxtest::make_dirs("/tmp/lib-overlay/upper/modules/"s + u.release);
                        vxtest::make_dirs("/tmp/lib-overlay/work");
                        std::string options = "lowerdir=" + real_lib +
                                              ",upperdir=/tmp/lib-overlay/upper,workdir=/tmp/lib-overlay/work";
                        ASSERT_EQ(mount("overlay", real_lib.c_str(), "overlay", 0, options.c_str()), 0)
                                << strerror(errno);
                }
                vxtest::bind_mount(tree, "/lib/modules/"s + u.release);

                // Insertions are refused as without the privilege (and as a kernel without modules would not):
                // nothing reaches the host's kernel either way.
                ASSERT_EQ(drop_capability(CAP_SYS_MODULE), 0);
                ASSERT_EQ(prctl(PR_CAPBSET_DROP, CAP_SYS_MODULE), 0);
                ASSERT_EQ(vxtest::install_seccomp_faults({{SYS_finit_module, EPERM}, {SYS_init_module, EPERM}}), 0);
                body();
        });
}

struct KmodContext {
        struct kmod_ctx *ctx = nullptr;
        ~KmodContext() {
                if (ctx)
                        sym_kmod_unref(ctx);
        }
};

TEST(ModuleUtil, OutcomesOnAFakeTree) {
        const struct {
                const char *cmdline;
                const char *module;
                bool verbose;
                int result;
                const char *logged;
        } cases[] = {
                {"", "vxbuiltin", true, 0, "Module 'vxbuiltin' is built in"},
                {"", "vx-no-such-alias", true, -ENOENT, "Failed to find module 'vx-no-such-alias'"},
                // Refused for want of CAP_SYS_MODULE: deny-listed by the kernel's command line, or a failure.
                {"quiet module_blacklist=vxfake,vxthird", "vx-fake-alias", true, 0,
                 "Module 'vxfake' is deny-listed (by kernel)"},
                {"module-blacklist=vxother,vxfake", "vxfake", true, 0, "Module 'vxfake' is deny-listed (by kernel)"},
                {"module_blacklist=vxfake", "vxother", true, -EPERM, "Failed to insert module 'vxother': "},
                {"module_blacklist", "vxother", true, -EPERM,
                 "Missing argument for module_blacklist= kernel command line switch, ignoring."},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.cmdline + " "s + c.module);
                with_fake_module_tree(c.cmdline, [&c] {
                        KmodContext k;
                        ASSERT_EQ(module_setup_context(&k.ctx), 0);
                        std::string log = vxtest::capture_log(
                                [&] { EXPECT_EQ(module_load_and_warn(k.ctx, c.module, c.verbose), c.result); });
                        EXPECT_LOGGED(log, c.logged);
                });
        }
}

TEST(ModuleUtil, QuietLoadingLogsOnlyAtDebugLevel) {
        with_fake_module_tree("", [] {
                KmodContext k;
                ASSERT_EQ(module_setup_context(&k.ctx), 0);
                std::string log = vxtest::capture_log([&] {
                        log_set_max_level(LOG_INFO);
                        EXPECT_EQ(module_load_and_warn(k.ctx, "vxbuiltin", false), 0);
                        EXPECT_EQ(module_load_and_warn(k.ctx, "vxother", false), -EPERM);
                        EXPECT_EQ(module_load_and_warn(k.ctx, "vx-no-such-alias", false), -ENOENT);
                });
                EXPECT_EQ(log, "");
        });
}

TEST(ModuleUtil, WithoutTheLibrary) {
        vxtest::SandboxOptions o;
        o.pid_ns = false;
        vxtest::run_in_sandbox(o, [](vxtest::Sandbox &) {
                bool hidden = false;
                for (const char *dir :
                     {"/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/lib64", "/usr/lib"})
                        if (vxtest::exists(dir + "/libkmod.so.2"s)) {
                                vxtest::write_file("/tmp/empty", "");
                                vxtest::bind_mount("/tmp/empty", dir + "/libkmod.so.2"s);
                                hidden = true;
                        }
                if (!hidden)
                        VX_SKIP_MISSING_PEER() << "libkmod.so.2 is missing";
                struct kmod_ctx *ctx = nullptr;
                EXPECT_EQ(module_setup_context(&ctx), -EOPNOTSUPP);
                EXPECT_EQ(ctx, nullptr);
        });
}

} // namespace

// The locale environment of started processes, from a kernel command line given through
// $VEXMORA_PROC_CMDLINE and an /etc/locale.conf on a private /etc.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "environment.h"
#include "files.h"
#include "locale-setup.h"
#include "sandbox.h"
#include "strv-vector.h"
#include "strv.h"

namespace {

struct Case {
        const char *cmdline;
        const char *locale_conf; // nullptr: no file
        std::vector<std::string> before, after;
};

TEST(LocaleSetup, SourcesAndMerge) {
        const Case cases[] = {
                // The command line wins and the file is not read; no LANG is made up beside it.
                {"quiet locale.LC_TIME=de_DE.UTF-8",
                 "LANG=fr_FR.UTF-8\n",
                 {"PATH=/bin", "LC_TIME=C"},
                 {"PATH=/bin", "LC_TIME=de_DE.UTF-8"}},
                {"quiet", "LANG=fr_FR.UTF-8\nLC_CTYPE=\n", {"LANG=C"}, {"LANG=fr_FR.UTF-8"}},
                {"quiet", nullptr, {}, {"LANG=C.UTF-8"}},
                {"", "# nothing set\n", {"A=1"}, {"A=1", "LANG=C.UTF-8"}},
        };
        vxtest::SandboxOptions o;
        o.pid_ns = false;
        o.net_ns = false;
        vxtest::run_in_sandbox(o, [&](vxtest::Sandbox &) {
                vxtest::mount_tmpfs("/etc");
                for (const Case &c : cases) {
                        SCOPED_TRACE(std::string(c.cmdline) + " / " + (c.locale_conf ? c.locale_conf : "no file"));
                        vxtest::set_environment({}, {{"VEXMORA_PROC_CMDLINE", c.cmdline}});
                        unlink("/etc/locale.conf");
                        if (c.locale_conf)
                                vxtest::write_file("/etc/locale.conf", c.locale_conf);
                        std::vector<char *> before = vxtest::c_vector(c.before);
                        char **env = c.before.empty() ? nullptr : strv_copy(before.data());
                        ASSERT_EQ(locale_setup(&env), 0);
                        EXPECT_EQ(vxtest::strv_to_vector(env), c.after);
                        strv_free(env);
                }
        });
}

} // namespace

// A sandbox for tests that ask for passwords: a fresh session keyring, a private /run for agents and
// credentials, and a quiet terminal setup.
#pragma once

#include <fcntl.h>
#include <linux/keyctl.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>

#include "environment.h"
#include "sandbox.h"
#include "terminal-util.h"

namespace vxtest {

// A sandbox with a fresh session keyring that pushes go to, standard input on /dev/null, and neither colors
// nor emoji unless a test asks for them.
inline void in_askpw_sandbox(const std::function<void(Sandbox &)> &body, SandboxOptions opts = {},
                             Location where = Location::current()) {
        run_in_sandbox(
                opts,
                [&](Sandbox &sb) {
                        if (syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr, 0, 0, 0) < 0)
                                GTEST_SKIP() << "no session keyring: " << strerror(errno);
                        set_environment({"XDG_RUNTIME_DIR", "CREDENTIALS_DIRECTORY",
                                         "VEXMORA_ASK_PASSWORD_KEYRING_TIMEOUT_SEC", "VEXMORA_COLORS", "COLORTERM"},
                                        {{"VEXMORA_ASK_PASSWORD_KEYRING_TYPE", "session"},
                                         {"NO_COLOR", "1"},
                                         {"VEXMORA_EMOJI", "0"},
                                         {"TERM", "xterm-256color"}});
                        reset_terminal_feature_caches();
                        Fd null(open("/dev/null", O_RDONLY | O_CLOEXEC));
                        ASSERT_EQ(dup2(null.get(), STDIN_FILENO), STDIN_FILENO);
                        body(sb);
                },
                where);
}

} // namespace vxtest

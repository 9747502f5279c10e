// A sandbox for tests that ask for passwords: a fresh session keyring, a private /run for agents and
// credentials, and a quiet terminal setup; keys of the keyring cache.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/keyctl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "environment.h"
#include "fd-util.h"
#include "keyring-util.h"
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
                        OwnedFd null(open("/dev/null", O_RDONLY | O_CLOEXEC));
                        ASSERT_EQ(dup2(null.get(), STDIN_FILENO), STDIN_FILENO);
                        body(sb);
                },
                where);
}

// Adds a "user" key to keyring (the session keyring by default) and returns its serial.
inline key_serial_t add_user_key(const std::string &name, std::string_view payload,
                                 key_serial_t keyring = KEY_SPEC_SESSION_KEYRING) {
        long k = syscall(SYS_add_key, "user", name.c_str(), payload.data(), payload.size(), static_cast<long>(keyring));
        EXPECT_GE(k, 0) << strerror(errno);
        return static_cast<key_serial_t>(k);
}

// The payload of the "user" key of that name as this process finds it.
inline std::optional<std::string> cached(const std::string &name) {
        long k = syscall(SYS_request_key, "user", name.c_str(), nullptr, 0);
        if (k < 0)
                return std::nullopt;
        void *p;
        size_t n;
        if (keyring_read(static_cast<key_serial_t>(k), &p, &n) < 0)
                return std::nullopt;
        std::string s(static_cast<char *>(p), n);
        free(p);
        return s;
}

} // namespace vxtest

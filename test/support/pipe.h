// A non-blocking pipe for tests of what waits on descriptors: both ends owned, bytes written and
// drained without blocking.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>

#include "fd-util.h"

namespace vxtest {

struct Pipe {
        OwnedFd r, w;
        Pipe() {
                int p[2];
                if (pipe2(p, O_CLOEXEC | O_NONBLOCK) < 0)
                        throw std::runtime_error("pipe2");
                r = OwnedFd{p[0]};
                w = OwnedFd{p[1]};
        }
        // Makes the read end ready with n more bytes.
        void put(int n = 1) const {
                for (int i = 0; i < n; i++)
                        EXPECT_EQ(write(w.get(), "x", 1), 1);
        }
        // Reads all there is.
        void drain() const {
                char buf[64];
                while (read(r.get(), buf, sizeof buf) > 0)
                        ;
        }
};

} // namespace vxtest

// Digests computed by another implementation, `openssl dgst`, for the digest tests to compare with.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "hex.h"

namespace vxtest {

// Runs "openssl dgst <options> -hex" on data and returns the lowercase hex digest it prints.
inline std::string openssl_dgst(const std::string &options, std::span<const uint8_t> data) {
        char path[] = "/tmp/digest-peer-XXXXXX";
        int fd = mkstemp(path);
        if (fd < 0)
                throw std::runtime_error("mkstemp failed");
        bool written = write(fd, data.data(), data.size()) == (ssize_t) data.size();
        close(fd);
        std::string cmd = "openssl dgst " + options + " -hex " + path + " 2>&1";
        std::string output;
        if (written)
                if (FILE *f = popen(cmd.c_str(), "r")) {
                        char buf[512];
                        while (fgets(buf, sizeof(buf), f))
                                output += buf;
                        if (pclose(f) != 0)
                                output = "failed: " + output;
                }
        unlink(path);
        // "<ALGORITHM>(<file>)= <hex>\n"
        size_t eq = output.rfind("= ");
        if (!written || eq == std::string::npos || output.starts_with("failed"))
                throw std::runtime_error("openssl dgst " + options + ": " + output);
        std::string hex = output.substr(eq + 2);
        while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r'))
                hex.pop_back();
        return hex;
}

// Deterministic message bytes, different for every length.
inline std::vector<uint8_t> test_message(size_t n, uint32_t seed = 1) {
        std::vector<uint8_t> v(n);
        uint32_t x = seed * 2654435761U + (uint32_t) n;
        for (auto &b : v) {
                x = x * 1103515245U + 12345U;
                b = (uint8_t) (x >> 16);
        }
        return v;
}

} // namespace vxtest

// A software TPM (swtpm) for one test, inside a sandbox's network namespace, and tpm2-tools pointed at it.
#pragma once

#include <sys/types.h>

#include <string>

#include "fd-util.h"

namespace vxtest {

// The unpacked TPM2 software stack's libraries and tools (scripts/fetch-tss2.sh).
std::string tss2_library_dir();
std::string tss2_tool(const std::string &name);

class Swtpm {
      public:
        // Starts "swtpm socket --tpm2" on 127.0.0.1:port (data) and port + 1 (control), keeping its state in
        // state_dir. Call it in a sandbox with its own network namespace, so that the ports are the test's alone.
        // Returns once the TPM is reachable. Throws on failure.
        explicit Swtpm(const std::string &state_dir, int port = 2321);
        ~Swtpm();
        Swtpm(const Swtpm &) = delete;
        Swtpm &operator=(const Swtpm &) = delete;

        // Stops the TPM and starts it again on the same state: a power cycle.
        void restart();

        // The device string for tpm2_context_new().
        std::string device() const;
        // Runs a tpm2-tools program ("tpm2_pcrread sha256:7") against this TPM and returns its standard output;
        // throws when it fails.
        std::string tool(const std::string &command) const;

      private:
        void start();
        void wait_ready();
        void stop();

        std::string state_dir_;
        int port_;
        OwnedFd control_;
        pid_t pid_ = -1;
};

} // namespace vxtest

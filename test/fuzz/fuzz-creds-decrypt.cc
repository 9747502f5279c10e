// Fuzz target for the encrypted credential reader, with the null key and a fixed host secret, so that inputs
// reach the cipher and, for the seeds, get past it.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "creds-util.h"
#include "fileio.h"
#include "log.h"
#include "memory-util.h"

namespace {

// The seeds' host secret: 4096 bytes of 0x5a after this machine's binding.
void set_up_host_secret() {
        static char dir[] = "/tmp/fuzz-creds-XXXXXX";
        if (!mkdtemp(dir))
                abort();
        std::string path = std::string(dir) + "/credential.secret";
        setenv("VEXMORA_CREDENTIAL_SECRET", path.c_str(), 1);
        atexit([] {
                std::string p = std::string(dir) + "/credential.secret";
                unlink(p.c_str());
                rmdir(dir);
        });
        // Made once to learn the binding, then given the fixed secret.
        if (get_credential_host_secret(CREDENTIAL_SECRET_GENERATE, nullptr) < 0)
                return; // no machine ID: host-key inputs stop at the secret
        char *old = nullptr;
        size_t size = 0;
        if (read_full_file_full(AT_FDCWD, path.c_str(), UINT64_MAX, SIZE_MAX, READ_FULL_FILE_ERASE, nullptr, &old,
                                &size) < 0 ||
            size != 16 + 4096)
                abort();
        memset(old + 16, 0x5a, 4096);
        unlink(path.c_str());
        FILE *f = fopen(path.c_str(), "wxe");
        if (!f || fwrite(old, 1, size, f) != size || fclose(f) != 0 || chmod(path.c_str(), 0400) < 0)
                abort();
        erase_and_free(old);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        static bool initialized = false;
        if (!initialized) {
                log_set_max_level(LOG_CRIT);
                set_up_host_secret();
                initialized = true;
        }

        struct iovec in = {const_cast<uint8_t *>(data), size};
        // As the system (null key allowed) and as root's user scope.
        for (uid_t uid : {static_cast<uid_t>(-1), static_cast<uid_t>(0)}) {
                struct iovec out = {};
                if (decrypt_credential_and_warn(nullptr, USEC_INFINITY, nullptr, nullptr, uid, &in,
                                                CREDENTIAL_ACCEPT_NULL_KEY | CREDENTIAL_ACCEPT_ANY_SCOPE, &out) >= 0) {
                        if (static_cast<const uint8_t *>(out.iov_base)[out.iov_len] != 0)
                                abort();
                        erase_and_free(out.iov_base);
                }
        }
        return 0;
}

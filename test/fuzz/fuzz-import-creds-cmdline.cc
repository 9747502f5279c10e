// Fuzz target for the kernel command line's credential assignments.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "import-creds-fuzz.h"

// The first byte picks the text or the Base64 key, the rest (up to a NUL) is the value.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        ScratchCredentials scratch;
        log_set_max_level(LOG_CRIT);
        if (size == 0)
                return 0;
        const char *key = data[0] & 1 ? "vexmora.set_credential_binary" : "vexmora.set-credential";
        std::string value(reinterpret_cast<const char *>(data) + 1, size - 1);
        CredentialImportState c = scratch.context();
        (void) proc_cmdline_callback(key, data[0] & 2 ? nullptr : value.c_str(), &c);
        assert_se(c.total_size <= CREDENTIAL_IMPORT_SIZE_MAX);
        return 0;
}

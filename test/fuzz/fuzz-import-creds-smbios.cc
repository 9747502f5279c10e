// Fuzz target for the reader of SMBIOS OEM strings that carry credentials.
#include <stddef.h>
#include <stdint.h>

#include "import-creds-fuzz.h"

// Whatever the strings hold, the reader returns, imports within the limits and leaks nothing.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        ScratchCredentials scratch;
        log_set_max_level(LOG_CRIT);
        CredentialImportState c = scratch.context();
        (void) import_credentials_smbios_strings(&c, reinterpret_cast<const char *>(data), size);
        assert_se(c.total_size <= CREDENTIAL_IMPORT_SIZE_MAX);
        return 0;
}

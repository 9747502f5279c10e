// Measurements into TPM PCRs, each recorded in the userspace measurement log.
#pragma once

#include <stddef.h>

#include "tpm2-context.h"

#ifdef __cplusplus
extern "C" {
#endif

// Extends PCR pcr_index (0-23, else -EOPNOTSUPP) in each bank (OpenSSL digest names such as "sha256") with the
// digest of data, or its HMAC keyed with secret, in one TPM command, and appends a record of it (never the secret)
// to the userspace measurement log. Sizes of (size_t)-1 mean strlen(); event_type < 0 and a NULL description are
// left out of the record. Returns 0, also when only the log failed; no banks measure nothing.
int tpm2_extend_bytes(Tpm2Context *c, char **banks, unsigned pcr_index, const void *data, size_t data_size,
                      const void *secret, size_t secret_size, int event_type, const char *description);

#ifdef __cplusplus
}
#endif

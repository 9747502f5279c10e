// TPM2 NV indexes and the listing of populated TPM handles.
#pragma once

#include <stddef.h>

#include "tpm2-context.h"

#ifdef __cplusplus
// Lists up to max populated handles from first_handle on into a new array. 1 when the TPM has more handles, 0 when
// the list is complete, or a negative errno. Not part of the library's interface.
int tpm2_get_capability_handles(Tpm2Context *c, TPM2_HANDLE first_handle, size_t max, TPM2_HANDLE **ret_handles,
                                size_t *ret_n_handles);
#endif

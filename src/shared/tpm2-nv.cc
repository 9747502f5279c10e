// TPM2 NV indexes and the listing of populated TPM handles.
#include "tpm2-nv.h"

#include <errno.h>
#include <inttypes.h>
#include <stdlib.h>

#include <string.h>

#include <algorithm>

#include "alloc-util.h"
#include "hexdecoct.h"
#include "log.h"
#include "random-util.h"

// Lists the handles a TPM has in use and manages NV indexes that store a policy digest. The
// listing pages through capability queries and gathers the answers in one array. An index goes
// through define, write and undefine: defining fixes its size, attributes and write policy and
// yields the handle that the other two calls work on. Defining and undefining are authorized by
// the owner hierarchy, while writing needs a policy session that satisfies the index's own write
// policy.
int tpm2_get_capability_handles(Tpm2Context *c, TPM2_HANDLE first_handle, size_t max, TPM2_HANDLE **ret_handles,
                                size_t *ret_n_handles) {
        assert_se(c);
        assert_se(ret_handles);
        assert_se(ret_n_handles);

        // Holds the array while it grows, so an error on a later page releases the handles
        // gathered so far and leaves the outputs untouched.
        Owned<TPM2_HANDLE, free> handles;
        size_t n_handles = 0;
        TPM2_HANDLE current = first_handle;
        int more = 0;
        // One answer may cover only part of the request, so the query repeats until the maximum is
        // reached or the TPM has nothing further.
        for (size_t left = max; left > 0;) {
                TPMU_CAPABILITIES capability;
                more = tpm2_get_capability(c, TPM2_CAP_HANDLES, current,
                                           static_cast<uint32_t>(std::min<size_t>(left, UINT32_MAX)), &capability);
                if (more < 0)
                        return more;

                const TPML_HANDLE &list = capability.handles;
                // Leaving on an empty answer also protects the access to the last element below,
                // where count - 1 would wrap around.
                if (list.count == 0)
                        break;
                // More than asked for is the TPM's fault, not a reason to overrun the caller's maximum.
                if (list.count > left)
                        return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE),
                                               "TPM listed %" PRIu32 " handles, asked for at most %zu.", list.count,
                                               left);

                if (!GREEDY_REALLOC_APPEND(inout(handles), &n_handles, list.handle, list.count))
                        return log_oom_debug();

                left -= list.count;
                // Handles are listed in ascending order, so the next page starts right after the
                // last one received: after 0x81000001 the query continues at 0x81000002.
                current = list.handle[list.count - 1] + 1;
                if (!more)
                        break;
        }

        *ret_handles = TAKE_PTR(handles);
        *ret_n_handles = n_handles;
        return n_handles < max ? more : 1;
}

namespace {

constexpr TPM2_HANDLE NV_INDEX_RANDOM_FIRST = 0x01800000;
// The number of candidates, not the last one: the highest index picked is 0x01800000 + 0x3FFFFF =
// 0x01BFFFFF.
constexpr uint64_t NV_INDEX_RANDOM_RANGE = 0x400000;
constexpr unsigned NV_INDEX_ATTEMPTS = 25;
// With WRITEALL the TPM refuses partial writes, so the data written later must be exactly as long
// as the size given when the index is defined.
constexpr TPMA_NV POLICY_NV_ATTRIBUTES = TPMA_NV_POLICYWRITE | TPMA_NV_WRITEALL | TPMA_NV_OWNERREAD;

TPM2_HANDLE random_nv_index() {
        return NV_INDEX_RANDOM_FIRST + static_cast<TPM2_HANDLE>(random_u64_range(NV_INDEX_RANDOM_RANGE));
}

} // namespace

// The session authorizes the owner hierarchy, and without one the empty password does. It is
// unrelated to the write policy, which is stored in the index and comes into play on writing.
int tpm2_define_policy_nv_index(Tpm2Context *c, const Tpm2Handle *session, TPM2_HANDLE requested_nv_index,
                                const TPM2B_DIGEST *write_policy, TPM2_HANDLE *ret_nv_index, Tpm2Handle **ret_nv_handle,
                                TPM2B_NV_PUBLIC *ret_nv_public) {
        assert_se(c);

        OwnedTpm2Handle handle;
        if (int r = tpm2_handle_new(c, handle.put()); r < 0)
                return r;
        // An NV index outlives the handle that refers to it, so freeing the handle must not send a
        // flush.
        handle->flush_on_free = false;

        const TPM2B_AUTH auth = {};
        TPM2B_NV_PUBLIC public_info = {};
        // Only a collision on a randomly picked index leads to another round. Success leaves the
        // loop, and any other error, or a taken index that the caller asked for, returns at once.
        for (unsigned attempt = 1;; attempt++) {
                TPM2_HANDLE index = requested_nv_index != 0 ? requested_nv_index : random_nv_index();
                // Rebuilt in each round, so after the loop it describes the index that was really
                // defined. The data size is 2 bytes of algorithm id plus a 32-byte digest, 34 in
                // total.
                public_info = {
                        .size = sizeof(TPMS_NV_PUBLIC),
                        .nvPublic =
                                {
                                        .nvIndex = index,
                                        .nameAlg = TPM2_ALG_SHA256,
                                        .attributes = POLICY_NV_ATTRIBUTES,
                                        .authPolicy = write_policy ? *write_policy : TPM2B_DIGEST{},
                                        .dataSize = sizeof(TPMI_ALG_HASH) + 32,
                                },
                };

                TSS2_RC rc =
                        sym_Esys_NV_DefineSpace(c->esys, ESYS_TR_RH_OWNER, session ? session->object : ESYS_TR_PASSWORD,
                                                ESYS_TR_NONE, ESYS_TR_NONE, &auth, &public_info, &handle->object);
                if (rc == TSS2_RC_SUCCESS) {
                        log_debug("NV Index 0x%" PRIx32 " successfully allocated.", index);
                        break;
                }
                if (rc != TPM2_RC_NV_DEFINED)
                        return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE), "Failed to allocate NV index: %s",
                                               sym_Tss2_RC_Decode(rc));
                if (requested_nv_index != 0)
                        return log_debug_errno(SYNTHETIC_ERRNO(EEXIST),
                                               "Requested NV index 0x%" PRIx32 " already taken.", requested_nv_index);
                // Bounds the search: the 25th collision is reported as a failure. After the first
                // one, the message below announces 24 tries left.
                if (attempt >= NV_INDEX_ATTEMPTS)
                        return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE),
                                               "Too many attempts trying to allocate NV index: %s",
                                               sym_Tss2_RC_Decode(rc));
                log_debug("NV index 0x%" PRIx32 " already taken, trying another one (%u tries left).", index,
                          NV_INDEX_ATTEMPTS - attempt);
        }

        if (ret_nv_index)
                *ret_nv_index = public_info.nvPublic.nvIndex;
        // If the caller doesn't want the handle, it is freed here on return, and the index stays
        // defined in the TPM.
        if (ret_nv_handle)
                *ret_nv_handle = TAKE_PTR(handle);
        if (ret_nv_public)
                *ret_nv_public = public_info;
        return 0;
}

// The handle selects the index to write; nv_index only appears in the log message and is not
// compared with it.
int tpm2_write_policy_nv_index(Tpm2Context *c, const Tpm2Handle *policy_session, TPM2_HANDLE nv_index,
                               const Tpm2Handle *nv_handle, const TPM2B_DIGEST *policy_digest) {
        assert_se(c);
        assert_se(policy_session);
        assert_se(nv_handle);
        assert_se(policy_digest);

        // The copy below takes 32 bytes regardless, and the index has room for a SHA-256 digest
        // only.
        if (policy_digest->size != 32)
                return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "Policy to store in NV index has wrong size.");

        TPMT_HA ha = {.hashAlg = TPM2_ALG_SHA256};
        memcpy(&ha.digest.sha256, policy_digest->buffer, 32);
        TPM2B_MAX_NV_BUFFER buffer = {};
        size_t offset = 0;
        // Marshalling puts the 2-byte algorithm id before the digest, so offset ends at 34, the
        // size the index was defined with.
        if (sym_Tss2_MU_TPMT_HA_Marshal(&ha, buffer.buffer, sizeof buffer.buffer, &offset) != TSS2_RC_SUCCESS)
                return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE), "Failed to marshal policy digest.");
        buffer.size = static_cast<UINT16>(offset);

        // The index handle is passed twice, as the authorizing entity and as the target. That
        // makes the index's own policy decide about the write, not the owner's authorization.
        TSS2_RC rc = sym_Esys_NV_Write(c->esys, nv_handle->object, nv_handle->object, policy_session->object,
                                       ESYS_TR_NONE, ESYS_TR_NONE, &buffer, 0);
        if (rc != TSS2_RC_SUCCESS)
                return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE), "Failed to write NV index: %s",
                                       sym_Tss2_RC_Decode(rc));

        // The write has already happened, so a failed allocation here only changes the log text.
        Owned<char, free> h{hexmem(policy_digest->buffer, policy_digest->size)};
        log_debug("Written policy digest %s to NV index 0x%" PRIx32, h ? h.get() : "(null)", nv_index);
        return 0;
}

// Removes the index from the TPM, after which the handle no longer refers to anything there. Its
// memory remains the caller's to free, and nv_index is used for logging only.
int tpm2_undefine_policy_nv_index(Tpm2Context *c, const Tpm2Handle *session, TPM2_HANDLE nv_index,
                                  const Tpm2Handle *nv_handle) {
        assert_se(c);
        assert_se(nv_handle);

        // The owner hierarchy always needs an authorization: without a session, its (empty) password.
        TSS2_RC rc =
                sym_Esys_NV_UndefineSpace(c->esys, ESYS_TR_RH_OWNER, nv_handle->object,
                                          session ? session->object : ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE);
        if (rc != TSS2_RC_SUCCESS)
                return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE), "Failed to undefine NV index: %s",
                                       sym_Tss2_RC_Decode(rc));
        log_debug("Undefined NV index 0x%" PRIx32, nv_index);
        return 0;
}

// Names of the TPM2 hash algorithms and PCRs, and the text form of PCR masks.
#include "tpm2-names.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <tss2/tss2_tpm2_types.h>

#include "alloc-util.h"
#include "log.h"
#include "parse-util.h"

namespace {

constexpr struct {
        uint16_t id;
        const char *name;
        int size;
} hash_algorithms[] = {
        {TPM2_ALG_SHA1, "sha1", TPM2_SHA1_DIGEST_SIZE},
        {TPM2_ALG_SHA256, "sha256", TPM2_SHA256_DIGEST_SIZE},
        {TPM2_ALG_SHA384, "sha384", TPM2_SHA384_DIGEST_SIZE},
        {TPM2_ALG_SHA512, "sha512", TPM2_SHA512_DIGEST_SIZE},
};

constexpr const char *pcr_names[] = {
        "platform-code",
        "platform-config",
        "external-code",
        "external-config",
        "boot-loader-code",
        "boot-loader-config",
        "host-platform",
        "secure-boot-policy",
        nullptr,
        "kernel-initrd",
        "ima",
        "kernel-boot",
        "kernel-config",
        "layerpacks",
        "shim-policy",
        "system-identity",
        "debug",
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        "application-support",
};
static_assert(ELEMENTSOF(pcr_names) == 24);

} // namespace

const char *tpm2_hash_alg_to_string(uint16_t alg) {
        for (const auto &a : hash_algorithms)
                if (a.id == alg)
                        return a.name;
        log_debug("Unknown hash algorithm id 0x%x", alg);
        return nullptr;
}

int tpm2_hash_alg_from_string(const char *alg) {
        if (alg)
                for (const auto &a : hash_algorithms)
                        if (strcasecmp(a.name, alg) == 0)
                                return a.id;
        return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "Unknown hash algorithm name '%s'", alg ?: "(null)");
}

int tpm2_hash_alg_to_size(uint16_t alg) {
        for (const auto &a : hash_algorithms)
                if (a.id == alg)
                        return a.size;
        return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "Unknown hash algorithm id 0x%x", alg);
}

int tpm2_pcr_index_from_string(const char *s) {
        if (!s)
                return -EINVAL;
        for (size_t i = 0; i < ELEMENTSOF(pcr_names); i++)
                if (pcr_names[i] && strcmp(pcr_names[i], s) == 0)
                        return static_cast<int>(i);

        unsigned u;
        if (safe_atou_full(s, 0, &u) < 0 || u >= ELEMENTSOF(pcr_names))
                return -EINVAL;
        return static_cast<int>(u);
}

char *tpm2_pcr_mask_to_string(uint32_t mask) {
        // "0+1+…+31" at most.
        char buf[32 * 3 + 1] = "";
        size_t n = 0;
        for (unsigned i = 0; i < 32; i++)
                if (mask & (UINT32_C(1) << i))
                        n += static_cast<size_t>(snprintf(buf + n, sizeof buf - n, "%s%u", n > 0 ? "+" : "", i));
        return strdup(buf);
}

// Names of the TPM2 algorithms, PCRs and measurement-log event types, the text form of PCR masks, and where the
// two measurement logs are.
#include "tpm2-names.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <tss2/tss2_tpm2_types.h>

#include "alloc-util.h"
#include "log.h"
#include "parse-util.h"

namespace {

// Translates between TPM2 numbers and their text names by looking them up in constant tables. The
// hash algorithms have a table of their own because their rows also carry a digest size, while the
// asymmetric, symmetric and mode tables share one pair of lookup helpers. Lookups towards text
// return pointers into static storage, or null; lookups towards a number return it, or a negative
// errno. The exception is the PCR mask formatter, whose string is allocated for the caller to
// free. The log path functions consult the environment on each call.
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

// The position in this table is the PCR number, so "kernel-boot" at position 11 names PCR 11. A
// null entry marks a valid PCR without a name and must stay, as removing it would shift the names
// after it.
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
// Catches a dropped or extra entry at compile time, but not two entries that were swapped.
static_assert(ELEMENTSOF(pcr_names) == 24);

struct IdName {
        uint16_t id;
        const char *name;
};

constexpr IdName asym_algorithms[] = {
        {TPM2_ALG_RSA, "rsa"},
        {TPM2_ALG_ECC, "ecc"},
};

constexpr IdName sym_algorithms[] = {
        {TPM2_ALG_AES, "aes"},
};

constexpr IdName sym_modes[] = {
        {TPM2_ALG_CTR, "ctr"}, {TPM2_ALG_OFB, "ofb"}, {TPM2_ALG_CBC, "cbc"},
        {TPM2_ALG_CFB, "cfb"}, {TPM2_ALG_ECB, "ecb"},
};

// The result points into the table and must not be freed. The parameter what only words the log
// message.
const char *id_to_string(const IdName *table, size_t n, uint16_t id, const char *what) {
        for (size_t i = 0; i < n; i++)
                if (table[i].id == id)
                        return table[i].name;
        log_debug("Unknown %s id 0x%x", what, id);
        return nullptr;
}

// The ids are 16 bits wide, so a found id is never negative and cannot be mistaken for an errno.
// Case is ignored: "CFB" finds the row of "cfb".
int id_from_string(const IdName *table, size_t n, const char *name, const char *what) {
        if (name)
                for (size_t i = 0; i < n; i++)
                        if (strcasecmp(table[i].name, name) == 0)
                                return table[i].id;
        // A null name skips the search and lands here, where it is replaced before it reaches the
        // %s conversion.
        return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "Unknown %s name '%s'", what, name ?: "(null)");
}

// The position is the event type number, from 0 for "phase" to 3 for "machine-id". A new name
// belongs at the end, since inserting one would renumber those after it.
constexpr const char *userspace_event_types[] = {"phase", "filesystem", "volume-key", "machine-id"};

// Sorted by value, for the binary search.
constexpr struct {
        uint32_t type;
        const char *name;
} log_event_types[] = {
        {0x00000000, "preboot-cert"},
        {0x00000001, "post-code"},
        {0x00000003, "no-action"},
        {0x00000004, "separator"},
        {0x00000005, "action"},
        {0x00000006, "event-tag"},
        {0x00000007, "s-crtm-contents"},
        {0x00000008, "s-crtm-version"},
        {0x00000009, "cpu-microcode"},
        {0x0000000a, "platform-config-flags"},
        {0x0000000b, "table-of-devices"},
        {0x0000000c, "compact-hash"},
        {0x0000000d, "ipl"},
        {0x0000000e, "ipl-partition-data"},
        {0x0000000f, "nonhost-code"},
        {0x00000010, "nonhost-config"},
        {0x00000011, "nonhost-info"},
        {0x00000012, "omit-boot-device-events"},
        {0x80000001, "efi-variable-driver-config"},
        {0x80000002, "efi-variable-boot"},
        {0x80000003, "efi-boot-services-application"},
        {0x80000004, "efi-boot-services-driver"},
        {0x80000005, "efi-runtime-services-driver"},
        {0x80000006, "efi-gpt-event"},
        {0x80000007, "efi-action"},
        {0x80000008, "efi-platform-firmware-blob"},
        {0x80000009, "efi-handoff-tables"},
        {0x8000000a, "efi-platform-firmware-blob2"},
        {0x8000000b, "efi-handoff-tables2"},
        {0x8000000c, "efi-variable-boot2"},
        {0x80000010, "efi-hcrtm-event"},
        {0x800000e0, "efi-variable-authority"},
        {0x800000e1, "efi-spdm-firmware-blob"},
        {0x800000e2, "efi-spdm-firmware-config"},
};
static_assert(ELEMENTSOF(log_event_types) == 34);
// A row out of order would make the binary search miss entries, so the build fails instead. The
// comparison is strict, which also refuses duplicate values.
static_assert([] {
        for (size_t i = 1; i < ELEMENTSOF(log_event_types); i++)
                if (log_event_types[i - 1].type >= log_event_types[i].type)
                        return false;
        return true;
}());

} // namespace

// The closing 0 lets callers walk the array without knowing its length.
const uint16_t tpm2_hash_algorithms[TPM2_N_HASH_ALGORITHMS + 1] = {
        TPM2_ALG_SHA1, TPM2_ALG_SHA256, TPM2_ALG_SHA384, TPM2_ALG_SHA512, 0,
};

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

// The result is the size of the raw digest, for example 32 for sha256, not of its hex form.
int tpm2_hash_alg_to_size(uint16_t alg) {
        for (const auto &a : hash_algorithms)
                if (a.id == alg)
                        return a.size;
        return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "Unknown hash algorithm id 0x%x", alg);
}

const char *tpm2_asym_alg_to_string(uint16_t alg) {
        return id_to_string(asym_algorithms, ELEMENTSOF(asym_algorithms), alg, "asymmetric algorithm");
}

int tpm2_asym_alg_from_string(const char *alg) {
        return id_from_string(asym_algorithms, ELEMENTSOF(asym_algorithms), alg, "asymmetric algorithm");
}

const char *tpm2_sym_alg_to_string(uint16_t alg) {
        return id_to_string(sym_algorithms, ELEMENTSOF(sym_algorithms), alg, "symmetric algorithm");
}

int tpm2_sym_alg_from_string(const char *alg) {
        return id_from_string(sym_algorithms, ELEMENTSOF(sym_algorithms), alg, "symmetric algorithm");
}

const char *tpm2_sym_mode_to_string(uint16_t mode) {
        return id_to_string(sym_modes, ELEMENTSOF(sym_modes), mode, "symmetric mode");
}

int tpm2_sym_mode_from_string(const char *mode) {
        return id_from_string(sym_modes, ELEMENTSOF(sym_modes), mode, "symmetric mode");
}

// Null does not prove that the number is invalid: PCR 8 exists but has no name, and 24 is out of
// range, yet both give null.
const char *tpm2_pcr_index_to_string(int pcr) {
        if (pcr < 0 || static_cast<size_t>(pcr) >= ELEMENTSOF(pcr_names))
                return nullptr;
        return pcr_names[pcr];
}

// Names are tried before numbers. No name starts with a digit, so the two forms cannot collide.
// Failures are not logged here, unlike in the algorithm lookups.
int tpm2_pcr_index_from_string(const char *s) {
        if (!s)
                return -EINVAL;
        // Entries without a name are skipped first, because strcmp() must not be given null.
        for (size_t i = 0; i < ELEMENTSOF(pcr_names); i++)
                if (pcr_names[i] && strcmp(pcr_names[i], s) == 0)
                        return static_cast<int>(i);

        // Decimal, or hex after "0x"; "010" is refused rather than read as octal 8 or as decimal 10, since
        // both readings are in use elsewhere and either guess would seal against the wrong PCR.
        unsigned base = 10;
        // Points past the "0x" for hex input, so "0x0b" is parsed as "0b" in base 16 and gives 11.
        // A lone "0" passes the leading zero check and stays decimal.
        const char *digits = s;
        if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
                base = 16;
                digits = s + 2;
        } else if (s[0] == '0' && s[1] != 0)
                return -EINVAL;
        // The whole rest must consist of digits of the base, which refuses signs, blanks and
        // trailing text before the parser sees them. "0x" alone leaves no digits and is refused
        // too.
        if (digits[0] == 0 || strspn(digits, base == 16 ? "0123456789abcdefABCDEF" : "0123456789") != strlen(digits))
                return -EINVAL;

        unsigned u;
        // A number the parser rejects and one above 23 end the same way, so "24" gives -EINVAL.
        if (safe_atou_full(digits, base, &u) < 0 || u >= ELEMENTSOF(pcr_names))
                return -EINVAL;
        return static_cast<int>(u);
}

// Bits 7 and 11, mask 0x880, give "7+11". The caller frees the result. With all bits set the text
// has 54 digits and 31 separators, 85 characters, which fits the buffer.
char *tpm2_pcr_mask_to_string(uint32_t mask) {
        // "0+1+…+31" at most.
        char buf[32 * 3 + 1] = "";
        // Serves as the write position and also tells whether a separator is due: it is 0 only
        // until the first number is written.
        size_t n = 0;
        for (unsigned i = 0; i < 32; i++)
                if (mask & (UINT32_C(1) << i))
                        n += static_cast<size_t>(snprintf(buf + n, sizeof buf - n, "%s%u", n > 0 ? "+" : "", i));
        return strdup(buf);
}

const char *tpm2_userspace_event_type_to_string(int type) {
        if (type < 0 || static_cast<size_t>(type) >= ELEMENTSOF(userspace_event_types))
                return nullptr;
        return userspace_event_types[type];
}

// The match is exact in case, and an unknown or null name gives -EINVAL without a log message.
int tpm2_userspace_event_type_from_string(const char *s) {
        if (s)
                for (size_t i = 0; i < ELEMENTSOF(userspace_event_types); i++)
                        if (strcmp(userspace_event_types[i], s) == 0)
                                return static_cast<int>(i);
        return -EINVAL;
}

// Searches the half-open range from lo to hi. For 0x0d the probes hit positions 17, 8, 13, 11 and
// then 12, "ipl". For a value without a row, such as 0x02, the range shrinks to nothing and the
// result is null.
const char *tpm2_log_event_type_to_string(uint32_t type) {
        size_t lo = 0, hi = ELEMENTSOF(log_event_types);
        while (lo < hi) {
                size_t mid = lo + (hi - lo) / 2;
                if (log_event_types[mid].type == type)
                        return log_event_types[mid].name;
                if (log_event_types[mid].type < type)
                        lo = mid + 1;
                else
                        hi = mid;
        }
        return nullptr;
}

const char *tpm2_userspace_log_path(void) {
        // secure_getenv() returns null in a process running with raised privileges, such as a
        // setuid one, so the override has no effect there. A variable set to the empty string
        // still counts as set.
        return secure_getenv("VEXMORA_MEASURE_LOG_USERSPACE") ?: "/run/log/vexmora/tpm2-measure.log";
}

const char *tpm2_firmware_log_path(void) {
        return secure_getenv("VEXMORA_MEASURE_LOG_FIRMWARE") ?: "/sys/kernel/security/tpm0/binary_bios_measurements";
}

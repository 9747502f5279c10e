// What the system's boot loader and stub report through EFI variables.
#include "efi-loader.h"

#include <endian.h>
#include <errno.h>
#include <inttypes.h>
#include <string.h>

#include "alloc-util.h"
#include "efi-api.h"
#include "efivars.h"
#include "env-util.h"
#include "log.h"
#include "parse-util.h"
#include "path-util.h"
#include "stat-util.h"
#include "string-util.h"
#include "strv.h"
#include "utf8.h"

namespace {

// Turns the text, UTF-16 and binary values that the boot loader and the stub leave in EFI
// variables into times, name lists, feature masks and partition identifiers. The exported
// functions fetch a variable, convert it and check it, and they fill their outputs only once the
// value has passed. The menu time-out and the answer of efi_measured_uki() are remembered in
// static variables, while the one-shot entry is cached in storage that the caller owns. Both
// variable caches compare the stat data of the variable's file to decide whether to read it again.
constexpr usec_t LOADER_HANDOVER_MAX = 3600 * USEC_PER_SEC;
// Masks assumed for a loader or stub that gives its name but no mask: 13 sets bits 0, 2 and 3, and
// 1 sets bit 0.
constexpr uint64_t LOADER_INFO_FEATURES = 13, STUB_INFO_FEATURES = 1;
constexpr unsigned EXPECTED_KERNEL_PCR = 11;

// Process-wide caches.
bool cached_timeout_valid = false;
// Describes the variable's file as it was when cached_timeout was read; both mean something only
// while cached_timeout_valid is true.
struct stat cached_timeout_stat;
usec_t cached_timeout;

// On failure *ret stays untouched, and the debug message carries the plain name given in what.
int read_usec(const char *variable, const char *what, usec_t *ret) {
        OwnedStr s;
        unsigned long long u = 0;
        int r = efi_get_variable_string(variable, s.put());
        if (r >= 0)
                r = safe_atollu_full(s.get(), 0, &u);
        if (r < 0)
                return log_debug_errno(r, "Failed to read %s: %m", what);
        *ret = u;
        return 0;
}

// Tries the binary mask first, then the name in the info variable, then settles for 0. Without a
// mask, an info text whose first word is word gives info_mask, so a LoaderInfo of "vexmora-boot
// 1.0" yields 13 and any other name yields 0.
int get_features(const char *features_variable, const char *info_variable, const char *word, uint64_t info_mask,
                 uint64_t *ret) {
        assert_se(ret);

        if (!is_efi_boot()) {
                *ret = 0;
                return 0;
        }

        OwnedStr value;
        size_t size;
        int r = efi_get_variable(features_variable, nullptr, reinterpret_cast<void **>(value.put()), &size);
        if (r == -ENOENT) {
                // Loaders that predate the mask announce themselves only by name.
                OwnedStr info;
                r = efi_get_variable_string(info_variable, info.put());
                if (r == -ENOENT) {
                        *ret = 0;
                        return 0;
                }
                if (r < 0)
                        return r;
                *ret = first_word(info.get(), word) ? info_mask : 0;
                return 0;
        }
        if (r < 0)
                return r;
        // The copy below takes exactly 8 bytes, so a shorter value must not get there.
        if (size != sizeof(uint64_t))
                return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "%.*s EFI variable doesn't have the right size.",
                                       static_cast<int>(strcspn(features_variable, "-")), features_variable);

        uint64_t mask;
        // The buffer holds plain bytes in little-endian order; copying avoids an unaligned read,
        // and le64toh() makes the result right on big-endian machines.
        memcpy(&mask, value.get(), sizeof mask);
        *ret = le64toh(mask);
        return 0;
}

} // namespace

bool efi_loader_entry_name_valid(const char *s) {
        if (!filename_is_valid(s))
                return false;
        constexpr const char *allowed = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-_.@";
        // strspn() stops at the first character outside the set, so reaching the terminator proves
        // that all are allowed: "linux-6.1+3.conf" passes, "my entry" stops at the space.
        return s[strspn(s, allowed)] == '\0';
}

// Splits the value at zero units. For the units a b 0 c, "ab" ends at i = 2, start becomes 3, and
// "c" is closed by the end of the data at i = 4. Invalid names are dropped without failing the
// call.
int efi_loader_get_entries(char ***ret) {
        assert_se(ret);
        if (!is_efi_boot())
                return -EOPNOTSUPP;

        Owned<uint8_t, free> buf;
        size_t size;
        if (int r = efi_get_variable(EFI_LOADER_VARIABLE(LoaderEntries), nullptr, reinterpret_cast<void **>(buf.put()),
                                     &size);
            r < 0)
                return r;

        // The value is followed by NUL bytes, so an odd last byte reads as a unit with a zero high byte.
        const uint8_t *data = buf.get();
        size_t n_units = (size + 1) / 2;
        OwnedStrv entries;
        size_t n_entries = 0;
        for (size_t start = 0, i = 0;; i++) {
                bool at_end = i >= n_units;
                if (!at_end && (data[2 * i] | data[2 * i + 1] << 8) != 0)
                        continue;
                // A value that ends with a terminator leaves start at n_units; stopping here
                // avoids adding an empty name after the last one.
                if (at_end && i == start)
                        break;

                // The extra unit keeps the size above zero when two terminators follow each other.
                Owned<char16_t, free> units{malloc_array<char16_t>(i - start + 1)};
                if (!units)
                        return -ENOMEM;
                memcpy(units.get(), data + 2 * start, 2 * (i - start));
                OwnedStr id{utf16_to_utf8(units.get(), 2 * (i - start))};
                if (!id)
                        return -ENOMEM;

                if (efi_loader_entry_name_valid(id.get())) {
                        // Appending may move the array, so the owner gives it up and takes the new
                        // pointer back before r is checked; that way an error still frees the
                        // list.
                        char **l = entries.release();
                        int r = strv_consume_with_size(&l, &n_entries, id.release());
                        entries.reset(l);
                        if (r < 0)
                                return r;
                } else
                        log_debug("Ignoring invalid loader entry '%s'.", id.get());

                if (at_end)
                        break;
                start = i + 1;
        }

        *ret = entries.release();
        return 0;
}

int efi_loader_get_boot_usec(usec_t *ret_firmware, usec_t *ret_loader) {
        assert_se(ret_firmware);
        assert_se(ret_loader);
        if (!is_efi_boot())
                return -EOPNOTSUPP;

        usec_t x, y;
        if (int r = read_usec(EFI_LOADER_VARIABLE(LoaderTimeInitUSec), "LoaderTimeInitUSec", &x); r < 0)
                return r;
        if (int r = read_usec(EFI_LOADER_VARIABLE(LoaderTimeExecUSec), "LoaderTimeExecUSec", &y); r < 0)
                return r;

        // y < x is tested before the subtraction, which would wrap in unsigned arithmetic. Times
        // of 2000000 and 3500000 pass with 1.5 s between them; 5000000 and 4000000 are refused,
        // and so is a gap above one hour.
        if (y == 0 || y < x || y - x > LOADER_HANDOVER_MAX)
                return log_debug_errno(SYNTHETIC_ERRNO(EIO),
                                       "Bad LoaderTimeInitUSec=%" PRIu64 ", LoaderTimeExecUSec=%" PRIu64 "; refusing.",
                                       x, y);

        *ret_firmware = x;
        *ret_loader = y;
        return 0;
}

int efi_loader_get_config_timeout_one_shot(usec_t *ret) {
        assert_se(ret);

        struct stat st;
        // The stat data is taken before the value is read, so a change in between leaves older
        // data in the cache and the next call reads again.
        if (stat(EFIVARFS_PATH EFI_LOADER_VARIABLE(LoaderConfigTimeoutOneShot), &st) < 0)
                return -errno;
        if (cached_timeout_valid && stat_inode_unmodified(&cached_timeout_stat, &st)) {
                *ret = cached_timeout;
                return 0;
        }

        OwnedStr s;
        if (int r = efi_get_variable_string(EFI_LOADER_VARIABLE(LoaderConfigTimeoutOneShot), s.put()); r < 0)
                return r;
        unsigned long long sec;
        if (int r = safe_atollu_full(s.get(), 0, &sec); r < 0)
                return r;
        // Keeps the multiplication by USEC_PER_SEC below from overflowing.
        if (sec > USEC_INFINITY / USEC_PER_SEC)
                return -ERANGE;

        // Reached only with a good value, so a failed read or parse leaves the earlier cache as it
        // was.
        cached_timeout_stat = st;
        cached_timeout = sec * USEC_PER_SEC;
        cached_timeout_valid = true;
        *ret = cached_timeout;
        return 0;
}

// *cache must be NULL or heap memory, because it is freed on replacement. On any error both the
// old name and the old stat data stay, so the next call tries again.
int efi_loader_update_entry_one_shot_cache(char **cache, struct stat *cache_stat) {
        assert_se(cache);
        assert_se(cache_stat);

        struct stat st;
        if (stat(EFIVARFS_PATH EFI_LOADER_VARIABLE(LoaderEntryOneShot), &st) < 0)
                return -errno;
        if (stat_inode_unmodified(cache_stat, &st))
                return 0;

        OwnedStr s;
        if (int r = efi_get_variable_string(EFI_LOADER_VARIABLE(LoaderEntryOneShot), s.put()); r < 0)
                return r;
        if (!efi_loader_entry_name_valid(s.get()))
                return -EINVAL;

        *cache_stat = st;
        free(*cache);
        *cache = s.release();
        return 0;
}

int efi_get_variable_id128(const char *variable, vx_id128_t *ret) {
        assert_se(variable);
        OwnedStr s;
        if (int r = efi_get_variable_string(variable, s.put()); r < 0)
                return r;
        return vx_id128_from_string(s.get(), ret);
}

int efi_loader_get_device_part_uuid(vx_id128_t *ret) {
        if (!is_efi_boot())
                return -EOPNOTSUPP;
        return efi_get_variable_id128(EFI_LOADER_VARIABLE(LoaderDevicePartUUID), ret);
}

int efi_stub_get_device_part_uuid(vx_id128_t *ret) {
        if (!is_efi_boot())
                return -EOPNOTSUPP;
        return efi_get_variable_id128(EFI_LOADER_VARIABLE(StubDevicePartUUID), ret);
}

int efi_loader_get_features(uint64_t *ret) {
        return get_features(EFI_LOADER_VARIABLE(LoaderFeatures), EFI_LOADER_VARIABLE(LoaderInfo), "vexmora-boot",
                            LOADER_INFO_FEATURES, ret);
}

int efi_stub_get_features(uint64_t *ret) {
        return get_features(EFI_LOADER_VARIABLE(StubFeatures), EFI_LOADER_VARIABLE(StubInfo), "vexmora-stub",
                            STUB_INFO_FEATURES, ret);
}

// Only the answers 0 and 1 are remembered. An error leaves cached at -1, so the next call repeats
// the checks and logs again.
int efi_measured_uki(int level) {
        static int cached = -1;
        if (cached >= 0)
                return cached;

        int r = secure_getenv_bool("VEXMORA_FORCE_MEASURE");
        // The environment setting decides in both directions and comes before the TPM check, so it
        // can give 1 even without a TPM2.
        if (r >= 0)
                return (cached = r);
        if (r != -ENXIO)
                log_debug_errno(r, "Failed to parse $VEXMORA_FORCE_MEASURE, ignoring: %m");

        if (!efi_has_tpm2())
                return (cached = 0);

        OwnedStr pcr_string;
        r = efi_get_variable_string(EFI_LOADER_VARIABLE(StubPcrKernelImage), pcr_string.put());
        // No variable means that the stub reported no measurement, which is a plain no and not an
        // error.
        if (r == -ENOENT)
                return (cached = 0);
        if (r < 0)
                return log_full_errno(level, r, "Failed to get StubPcrKernelImage EFI variable: %m");

        unsigned pcr_nr;
        r = safe_atou_full(pcr_string.get(), 0, &pcr_nr);
        if (r < 0)
                return log_full_errno(level, r, "Failed to parse StubPcrKernelImage EFI variable: %s",
                                      pcr_string.get());
        // A stub that reports PCR 12, say, gives -EREMOTE instead of 0, so the caller can tell a
        // measurement elsewhere from none.
        if (pcr_nr != EXPECTED_KERNEL_PCR)
                return log_full_errno(
                        level, SYNTHETIC_ERRNO(EREMOTE),
                        "Kernel stub measured kernel image into PCR %u, which is different than expected %i.", pcr_nr,
                        static_cast<int>(EXPECTED_KERNEL_PCR));
        return (cached = 1);
}

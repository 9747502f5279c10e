// What the machine offers of TPM2 support, and the TPM2 settings the tools share.
#include "tpm2-util.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "alloc-util.h"
#include "dirent-util.h"
#include "efi-api.h"
#include "fd-util.h"
#include "fileio.h"
#include "format-table.h"
#include "fs-util.h"
#include "hmac.h"
#include "initrd-util.h"
#include "log.h"
#include "memory-util.h"
#include "path-util.h"
#include "stat-util.h"
#include "string-util.h"
#include "terminal-util.h"
#include "tpm2-context.h"
#include "tpm2-pcr-prediction.h"
#include "virt.h"

namespace {

using OwnedPcrValues = Owned<Tpm2PCRValue, free>;

} // namespace

// Tells what TPM2 support the machine has and turns the tools' arguments and files into checked
// values. tpm2_support_full() gathers bits from sysfs, the EFI firmware and the dlopen()ed
// libraries; verb_has_tpm2_generic() prints them and turns the gaps into an exit status. PCR
// arguments pass through tpm2_parse_pcr_argument(), on which the appending and mask variants
// build. Two loaders search fixed directories for the PCR signature and public key, one helper
// derives a key from a PIN, and two functions read the device class in sysfs. The functions with
// output arguments write them only on success.
Tpm2Support tpm2_support_full(Tpm2Support mask) {
        unsigned support = TPM2_SUPPORT_SYSTEM;

        // A container sees the host's devices, which are not its own to use.
        if ((mask & (TPM2_SUPPORT_DRIVER | TPM2_SUPPORT_SUBSYSTEM)) && detect_container() <= 0) {
                // A positive result means that the class directory exists but holds no device, so
                // only the subsystem bit is set. Zero means that it has entries, so the driver bit
                // joins it. -ENOENT sets neither and is not logged, being the plain case of a
                // kernel without the class.
                int r = dir_is_empty_at(AT_FDCWD, "/sys/class/tpmrm", false);
                if (r > 0)
                        support |= TPM2_SUPPORT_SUBSYSTEM;
                else if (r == 0)
                        support |= TPM2_SUPPORT_SUBSYSTEM | TPM2_SUPPORT_DRIVER;
                else if (r != -ENOENT)
                        log_debug_errno(r, "Unable to test whether /sys/class/tpmrm/ exists and is populated, "
                                           "assuming it is not: %m");
        }

        if ((mask & TPM2_SUPPORT_FIRMWARE) && efi_has_tpm2())
                support |= TPM2_SUPPORT_FIRMWARE;

        // One of these bits in the mask is enough to try all three libraries, because the combined
        // bit depends on every one of them.
        if (mask &
            (TPM2_SUPPORT_LIBRARIES | TPM2_SUPPORT_LIBTSS2_ESYS | TPM2_SUPPORT_LIBTSS2_RC | TPM2_SUPPORT_LIBTSS2_MU)) {
                if (dlopen_tpm2_esys() >= 0)
                        support |= TPM2_SUPPORT_LIBTSS2_ESYS;
                if (dlopen_tpm2_rc() >= 0)
                        support |= TPM2_SUPPORT_LIBTSS2_RC;
                if (dlopen_tpm2_mu() >= 0)
                        support |= TPM2_SUPPORT_LIBTSS2_MU;
                // Compared for equality, not for non-zero: two libraries out of three leave
                // TPM2_SUPPORT_LIBRARIES unset.
                unsigned all = TPM2_SUPPORT_LIBTSS2_ESYS | TPM2_SUPPORT_LIBTSS2_RC | TPM2_SUPPORT_LIBTSS2_MU;
                if ((support & all) == all)
                        support |= TPM2_SUPPORT_LIBRARIES;
        }

        // The steps above may set more than was asked for: the system bit is set unconditionally
        // and the groups are tested as a whole. With a mask of TPM2_SUPPORT_DRIVER alone, a
        // machine with a device gathers 4 + 8 + 2 and returns 2.
        return Tpm2Support(support & mask);
}

void print_field(const char *prefix, const char *name, bool supported) {
        assert_se(name);
        printf("%s%s%c%s%s\n", strempty(prefix), ansi_color(supported ? ANSI_GREEN : ANSI_RED), supported ? '+' : '-',
               name, ansi_normal());
}

// Asks for all eight bits at once, so "yes" needs every one of them, the three single libraries
// included.
int verb_has_tpm2_generic(bool quiet) {
        Tpm2Support s = tpm2_support_full(Tpm2Support(0xff));

        if (!quiet) {
                if (s == Tpm2Support(0xff))
                        printf("%syes%s\n", ansi_color(ANSI_HIGHLIGHT_GREEN), ansi_normal());
                else if (s != TPM2_SUPPORT_NONE)
                        printf("%spartial%s\n", ansi_color(ANSI_HIGHLIGHT_YELLOW_16), ansi_normal());
                else
                        printf("%sno%s\n", ansi_color(ANSI_HIGHLIGHT_RED), ansi_normal());

                static const struct {
                        const char *prefix, *name;
                        Tpm2Support bit;
                } fields[] = {
                        {"", "firmware", TPM2_SUPPORT_FIRMWARE},
                        {"", "driver", TPM2_SUPPORT_DRIVER},
                        {"", "system", TPM2_SUPPORT_SYSTEM},
                        {"", "subsystem", TPM2_SUPPORT_SUBSYSTEM},
                        {"", "libraries", TPM2_SUPPORT_LIBRARIES},
                        {"  ", "libtss2-esys.so.0", TPM2_SUPPORT_LIBTSS2_ESYS},
                        {"  ", "libtss2-rc.so.0", TPM2_SUPPORT_LIBTSS2_RC},
                        {"  ", "libtss2-mu.so.0", TPM2_SUPPORT_LIBTSS2_MU},
                };
                for (const auto &f : fields)
                        print_field(f.prefix, f.name, s & f.bit);
        }

        // The lowest five bits are firmware, driver, system, subsystem and libraries, so the
        // result is 0 to 31, and 0 means nothing is missing. A machine lacking only the firmware
        // bit returns 1; one where only libtss2-rc fails to load returns 16, through the combined
        // libraries bit.
        return static_cast<int>(~s & 0x1fu);
}

// The caller frees the array with free(). On failure neither output is touched, and the error has
// been logged.
int tpm2_parse_pcr_argument(const char *arg, Tpm2PCRValue **ret_values, size_t *ret_n_values) {
        assert_se(arg);
        assert_se(ret_values);
        assert_se(ret_n_values);

        OwnedPcrValues values;
        size_t n = 0;
        if (int r = tpm2_pcr_values_from_string(arg, values.put(), &n); r < 0)
                return log_error_errno(r, "Could not parse PCR values from '%s': %m", arg);

        // Values given without a bank get one first, so that the sort and the check below work on
        // the final banks.
        tpm2_pcr_values_apply_default_hash_alg(values.get(), n);
        tpm2_sort_pcr_values(values.get(), n);
        if (!tpm2_pcr_values_valid(values.get(), n))
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "Parsed PCR values are not valid.");

        *ret_values = values.release();
        *ret_n_values = n;
        return 0;
}

// The new values are parsed into an array of their own, which is then grown to take the old ones.
// The caller's array is only read until everything has passed, so after an error it is still valid
// and still the caller's to free.
int tpm2_parse_pcr_argument_append(const char *arg, Tpm2PCRValue **values, size_t *n_values) {
        assert_se(arg);
        assert_se(values);
        assert_se(n_values);
        assert_se(*values || *n_values == 0);

        OwnedPcrValues more;
        size_t n_more = 0;
        if (int r = tpm2_parse_pcr_argument(arg, more.put(), &n_more); r < 0)
                return r;

        if (*n_values > 0) {
                // reallocarray() leaves its input alone when it fails, so "more" still owns the
                // block on that path. With one new and two old values the block grows to three,
                // and the old ones are copied in from index 1.
                auto *merged =
                        static_cast<Tpm2PCRValue *>(reallocarray(more.get(), n_more + *n_values, sizeof(Tpm2PCRValue)));
                if (!merged)
                        return log_oom();
                // The old pointer is no longer valid after a successful reallocarray(). It must be
                // dropped without being freed before the new one is stored, or reset() would free
                // it a second time.
                TAKE_PTR(more);
                more.reset(merged);
                memcpy(merged + n_more, *values, *n_values * sizeof(Tpm2PCRValue));
                n_more += *n_values;

                // Both halves were checked on their own, but a conflict between them shows only in
                // the merged array, which is also no longer sorted.
                tpm2_pcr_values_apply_default_hash_alg(merged, n_more);
                tpm2_sort_pcr_values(merged, n_more);
                if (!tpm2_pcr_values_valid(merged, n_more))
                        return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "Parsed PCR values are not valid.");
        }

        free(*values);
        *values = more.release();
        *n_values = n_more;
        return 0;
}

// For the argument "7+11" the bits 0x80 and 0x800 give 0x880. If *mask already held 0x1 the result
// is 0x881; if it held 0xffffffff, the "not set" mark, the result is 0x880 alone.
int tpm2_parse_pcr_argument_to_mask(const char *arg, uint32_t *mask) {
        assert_se(arg);
        assert_se(mask);

        OwnedPcrValues values;
        size_t n = 0;
        if (int r = tpm2_parse_pcr_argument(arg, values.put(), &n); r < 0)
                return r;

        // Returns before the code below reads the first element, which an empty array does not
        // have. It also discards PCRs collected by earlier calls; later arguments are then ORed
        // into 0.
        if (n == 0) {
                *mask = 0;
                return 0;
        }

        size_t hash_count;
        if (int r = tpm2_pcr_values_hash_count(values.get(), n, &hash_count); r < 0)
                return log_error_errno(r, "Could not get hash count from pcr values: %m");
        // A mask has no room for a bank, so PCRs of two banks could not be told apart in it. With
        // a single bank left, the first value's hash stands for them all in the conversion below.
        if (hash_count > 1)
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "Multiple PCR hash banks selected.");

        uint32_t m;
        if (int r = tpm2_pcr_values_to_mask(values.get(), n, values.get()[0].hash, &m); r < 0)
                return log_error_errno(r, "Could not get pcr values mask: %m");

        *mask = *mask == UINT32_MAX ? m : *mask | m;
        return 0;
}

namespace {

// Lists for search_and_fopen(), ended by a null pointer. The initrd variant has the same
// directories in the same order and adds its extra one at the end, so it must be kept in step with
// this one.
constexpr const char *pcr_policy_dirs[] = {"/etc/vexmora", "/run/vexmora", "/usr/local/lib/vexmora", "/usr/lib/vexmora",
                                           nullptr};
constexpr const char *pcr_policy_dirs_initrd[] = {"/etc/vexmora",     "/run/vexmora", "/usr/local/lib/vexmora",
                                                  "/usr/lib/vexmora", "/.extra",      nullptr};

} // namespace

int tpm2_load_pcr_signature(const char *path, vx_json_variant **ret) {
        assert_se(ret);

        // The boot stub leaves the signature of the booted kernel in "/.extra"; an explicit name never
        // comes from there.
        const char *const *dirs = !path && in_initrd() ? pcr_policy_dirs_initrd : pcr_policy_dirs;
        const char *name = path ?: "tpm2-pcr-signature.json";

        Owned<FILE, fclose> f;
        OwnedStr found;
        if (int r = search_and_fopen(name, "re", nullptr, dirs, f.put(), found.put()); r < 0)
                return log_debug_errno(r, "Failed to find TPM PCR signature file '%s': %m", name);

        OwnedJsonVariant v;
        // Only running out of memory is told apart here, for its own log message; other parser
        // errors are returned as they are. *ret is set after parsing has succeeded, and the caller
        // then owns the variant.
        if (int r = vx_json_parse_file(f.get(), found.get(), 0, v.put(), nullptr, nullptr); r < 0) {
                if (r == -ENOMEM)
                        return log_oom_debug();
                return log_debug_errno(r, "Failed to parse TPM PCR signature JSON object '%s': %m", found.get());
        }

        *ret = v.release();
        return 0;
}

// Uses the plain directory list even in the initrd, unlike the signature loader. The bytes are
// handed over as read, without any parsing of the PEM, and the caller owns the buffer.
int tpm2_load_pcr_public_key(const char *path, void **ret_pubkey, size_t *ret_pubkey_size) {
        assert_se(ret_pubkey);
        assert_se(ret_pubkey_size);

        const char *name = path ?: "tpm2-pcr-public-key.pem";

        Owned<FILE, fclose> f;
        OwnedStr found;
        if (int r = search_and_fopen(name, "re", nullptr, pcr_policy_dirs, f.put(), found.put()); r < 0)
                return log_debug_errno(r, "Failed to find TPM PCR public key file '%s': %m", name);

        OwnedStr data;
        size_t size = 0;
        if (int r = read_full_stream(f.get(), data.put(), &size); r < 0)
                return log_debug_errno(r, "Failed to load TPM PCR public key PEM file '%s': %m", found.get());

        *ret_pubkey = data.release();
        *ret_pubkey_size = size;
        return 0;
}

int tpm2_util_pbkdf2_hmac_sha256(const void *pass, size_t pass_len, const void *salt, size_t salt_len,
                                 uint8_t ret_key[32]) {
        assert_se(pass || pass_len == 0);
        assert_se(ret_key);

        // The PIN comes as typed, and Enter alone is a PIN too: only the salt must be there.
        if (!salt || salt_len == 0)
                return -EINVAL;

        // HMAC pads a short key with zero bytes to the block size, so the empty key and a single zero byte are the
        // same key; the latter satisfies hmac_sha256().
        static const uint8_t empty_key = 0;
        if (pass_len == 0) {
                pass = &empty_key;
                pass_len = 1;
        }

        // Salt followed by the big-endian block number 1: one block is all 32 bytes need.
        size_t n = salt_len + sizeof(uint32_t);
        OwnedSecret<uint8_t> block{static_cast<uint8_t *>(malloc(n))};
        if (!block)
                return -ENOMEM;
        memcpy(block.get(), salt, salt_len);
        const uint8_t one[4] = {0, 0, 0, 1};
        memcpy(block.get() + salt_len, one, sizeof(one));

        // u holds the latest HMAC of the chain and t the XOR of all of them so far; t becomes the
        // key.
        uint8_t u[SHA256_DIGEST_SIZE], t[SHA256_DIGEST_SIZE];
        hmac_sha256(pass, pass_len, block.get(), n, u);
        memcpy(t, u, sizeof(t));
        // Starts at 1 because the HMAC over the salt block above was the first round: 1 + 9999
        // makes 10000. Changing the count changes every derived key, so anything protected with an
        // old one would no longer open.
        for (unsigned i = 1; i < 10000; i++) {
                // A separate buffer, since u is the input of this HMAC and must not be overwritten
                // while it is being read.
                uint8_t next[SHA256_DIGEST_SIZE];
                hmac_sha256(pass, pass_len, u, sizeof(u), next);
                memcpy(u, next, sizeof(u));
                explicit_bzero_safe(next, sizeof(next));
                for (size_t k = 0; k < sizeof(t); k++)
                        t[k] ^= u[k];
        }

        memcpy(ret_key, t, sizeof(t));
        // u and t are derived from the PIN and t equals the returned key, so neither may stay
        // behind on the stack.
        explicit_bzero_safe(u, sizeof(u));
        explicit_bzero_safe(t, sizeof(t));
        return 0;
}

// Stops with -ENOTUNIQ as soon as a second entry turns up, instead of picking one, since directory
// order says nothing about which is wanted. The caller owns the returned string.
int tpm2_find_device_auto(char **ret) {
        assert_return(ret, -EINVAL);

        if (int r = dlopen_tpm2(); r < 0)
                return log_debug_errno(r, "TPM2 support is not installed.");

        OwnedDir d{opendir("/sys/class/tpmrm")};
        if (!d) {
                int r = log_debug_errno(errno, "Failed to open /sys/class/tpmrm: %m");
                if (r != -ENOENT)
                        return r;
                return log_debug_errno(SYNTHETIC_ERRNO(ENODEV), "No TPM2 (tpmrm) device found.");
        }

        OwnedStr node;
        DirEntries entries{d.get()};
        for (struct dirent *de : entries) {
                if (node)
                        return log_debug_errno(SYNTHETIC_ERRNO(ENOTUNIQ), "More than one TPM2 (tpmrm) device found.");
                node.reset(path_join("/dev", de->d_name));
                if (!node)
                        return log_oom_debug();
        }
        // The loop ends in the same way after a read error as at the end of the directory, so the
        // error is checked before the result is believed.
        if (entries.error() < 0)
                return log_debug_errno(entries.error(), "Failed to read /sys/class/tpmrm: %m");
        if (!node)
                return log_debug_errno(SYNTHETIC_ERRNO(ENODEV), "No TPM2 (tpmrm) device found.");

        *ret = TAKE_PTR(node);
        return 0;
}

namespace {

// The last component of the target of the link at <dir>/<name>; NULL when it can't be read, which is logged.
int read_link_name(const char *dir, const char *name, const char *what, OwnedStr &ret) {
        OwnedStr link{path_join(dir, name)};
        if (!link)
                return log_oom();
        // An unreadable link is not an error to the caller: 0 is returned and ret stays empty.
        // Only running out of memory fails.
        if (int r = readlink_value(link.get(), ret.put()); r < 0) {
                if (r == -ENOMEM)
                        return log_oom();
                log_debug_errno(r, "Failed to read %s symlink %s, ignoring: %m", what, link.get());
        }
        return 0;
}

} // namespace

int tpm2_list_devices(void) {
        if (int r = dlopen_tpm2(); r < 0)
                return log_error_errno(r, "TPM2 support is not installed.");

        OwnedTable t{table_new("path", "device", "driver")};
        if (!t)
                return log_oom();

        OwnedDir d{opendir("/sys/class/tpmrm")};
        if (!d) {
                int r = -errno;
                // A missing class directory counts as an empty list: the table keeps its header
                // alone and the function ends with the "no devices" message and 0.
                if (r != -ENOENT)
                        return log_error_errno(r, "Failed to open /sys/class/tpmrm: %m");
                log_debug_errno(r, "Failed to open /sys/class/tpmrm: %m");
        } else {
                DirEntries entries{d.get()};
                for (struct dirent *de : entries) {
                        OwnedStr entry{path_join("/sys/class/tpmrm", de->d_name)};
                        OwnedStr node{path_join("/dev", de->d_name)};
                        if (!entry || !node)
                                return log_oom();
                        OwnedStr device, driver;
                        if (int r = read_link_name(entry.get(), "device", "device", device); r < 0)
                                return r;
                        // The driver link is reached through the device link, so it is not tried
                        // when that one could not be read. The row is added all the same, with the
                        // unread names passed as null.
                        if (device)
                                if (int r = read_link_name(entry.get(), "device/driver", "driver", driver); r < 0)
                                        return r;
                        if (int r = table_add_many(t.get(), TABLE_PATH, node.get(), TABLE_STRING, device.get(),
                                                   TABLE_STRING, driver.get());
                            r < 0)
                                return log_error_errno(r, "Failed to add cells to table: %m");
                }
                if (entries.error() < 0)
                        return log_error_errno(entries.error(), "Failed to read /sys/class/tpmrm: %m");
        }

        if (table_get_rows(t.get()) <= 1) { // the header alone
                log_info("No suitable TPM2 devices found.");
                return 0;
        }
        if (int r = table_print(t.get(), stdout); r < 0)
                return log_error_errno(r, "Failed to show device table: %m");
        return 0;
}

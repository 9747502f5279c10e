// EFI variables through efivarfs, EFI boot and the Secure Boot mode, and the system's own options
// variable that extends the kernel command line.
#include "efivars.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "alloc-util.h"
#include "chattr-util.h"
#include "fd-util.h"
#include "fileio.h"
#include "io-util.h"
#include "log.h"
#include "owned.h"
#include "string-table.h"
#include "string-util.h"
#include "time-format.h"
#include "time-util.h"
#include "utf8.h"
#include "virt.h"

namespace {

// efivarfs puts the variable's attribute word before its value.
constexpr size_t ATTRIBUTE_SIZE = sizeof(uint32_t);
// The largest value we accept from efivarfs.
constexpr size_t VALUE_SIZE_MAX = 4U * 1024U * 1024U;
constexpr uint32_t WANTED_ATTRIBUTES =
        EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

constexpr const char *OPTIONS_EFIVARFS_PATH = EFIVARFS_PATH EFI_VEXMORA_VARIABLE(VexmoraOptions);

// Process-wide caches: -1 (or -EINVAL for the mode) until known.
int cached_efi_boot = -1;
int cached_secure_boot = -1;
int cached_secure_boot_mode = _SECURE_BOOT_INVALID;

// Reads the attribute word. Concurrent readers of a variable interrupt each other inside the
// firmware call, so EINTR is retried: at once at first, then with short pauses.
int read_attribute(int fd, const char *path, const char *variable, uint32_t *ret) {
        constexpr unsigned IMMEDIATE_RETRIES = 20, SLOW_RETRIES = 5;
        ssize_t n;
        for (unsigned attempt = 0;; attempt++) {
                n = read(fd, ret, ATTRIBUTE_SIZE);
                if (n >= 0)
                        break;
                int error = errno;
                log_debug_errno(error, "Reading from \"%s\" failed: %m", path);
                if (error != EINTR)
                        return -error;
                if (attempt >= IMMEDIATE_RETRIES + SLOW_RETRIES)
                        return -EBUSY;
                if (attempt >= IMMEDIATE_RETRIES) {
                        struct timespec ts = {.tv_sec = 0,
                                              .tv_nsec = static_cast<long>(50 * USEC_PER_MSEC * NSEC_PER_USEC)};
                        (void) clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, nullptr);
                }
        }
        if (n == 0)
                return log_debug_errno(SYNTHETIC_ERRNO(ENOENT), "EFI variable %s is uncommitted", variable);
        if (static_cast<size_t>(n) != ATTRIBUTE_SIZE)
                return log_debug_errno(SYNTHETIC_ERRNO(EIO), "Read %zi bytes from EFI variable %s, expected %zu.", n,
                                       variable, ATTRIBUTE_SIZE);
        return 0;
}

} // namespace

int efi_get_variable(const char *variable, uint32_t *ret_attribute, void **ret_value, size_t *ret_size) {
        assert_se(variable);

        OwnedStr path{strjoin(EFIVARFS_PATH, variable)};
        if (!path)
                return -ENOMEM;
        const char *p = path.get();

        if (!ret_attribute && !ret_value && !ret_size)
                return access(p, R_OK) < 0 ? -errno : 0;

        bool debug = log_get_max_level() >= LOG_DEBUG;
        usec_t begin = 0;
        if (debug) {
                log_debug("Reading EFI variable %s.", p);
                begin = now(CLOCK_MONOTONIC);
        }

        OwnedFd fd{open(p, O_RDONLY | O_CLOEXEC | O_NOCTTY)};
        if (!fd)
                return log_debug_errno(errno, "open(\"%s\") failed: %m", p);

        struct stat st;
        if (fstat(fd.get(), &st) < 0)
                return log_debug_errno(errno, "fstat(\"%s\") failed: %m", p);
        if (st.st_size < static_cast<off_t>(ATTRIBUTE_SIZE))
                return log_debug_errno(SYNTHETIC_ERRNO(ENODATA), "EFI variable %s is shorter than 4 bytes, refusing.",
                                       p);
        if (st.st_size > static_cast<off_t>(ATTRIBUTE_SIZE + VALUE_SIZE_MAX))
                return log_debug_errno(SYNTHETIC_ERRNO(E2BIG), "EFI variable %s is ridiculously large, refusing.", p);

        uint32_t attribute = 0;
        if (ret_attribute || ret_value)
                if (int r = read_attribute(fd.get(), p, variable, &attribute); r < 0)
                        return r;

        OwnedStr value;
        size_t size = static_cast<size_t>(st.st_size) - ATTRIBUTE_SIZE;
        if (ret_value) {
                // Three NULs make the value usable as an 8-bit or a UTF-16 string alike.
                value.reset(static_cast<char *>(malloc(size + 3)));
                if (!value)
                        return -ENOMEM;
                ssize_t n = loop_read(fd.get(), value.get(), size, false);
                if (n < 0)
                        return log_debug_errno(n, "Failed to read value of EFI variable %s: %m", p);
                size = static_cast<size_t>(n);
                memset(value.get() + size, 0, 3);
        }

        if (debug) {
                usec_t spent = now(CLOCK_MONOTONIC) - begin;
                if (spent > 50 * USEC_PER_MSEC) {
                        char buf[FORMAT_TIMESPAN_MAX];
                        log_debug("Detected slow EFI variable read access on %s: %s", variable,
                                  format_timespan(buf, sizeof buf, spent, 1));
                }
        }

        if (ret_attribute)
                *ret_attribute = attribute;
        if (ret_value)
                *ret_value = TAKE_PTR(value);
        if (ret_size)
                *ret_size = size;
        return 0;
}

int efi_set_variable(const char *variable, const void *value, size_t size) {
        assert_se(variable);
        assert_se(value || size == 0);

        OwnedStr path{strjoin(EFIVARFS_PATH, variable)};
        if (!path)
                return -ENOMEM;
        const char *p = path.get();

        // Every write is a firmware call that may wear the flash: skip it when nothing changes.
        if (size > 0) {
                uint32_t attribute;
                OwnedStr old;
                size_t old_size;
                if (efi_get_variable(variable, &attribute, reinterpret_cast<void **>(old.put()), &old_size) >= 0 &&
                    attribute == WANTED_ATTRIBUTES && old_size == size && memcmp(old.get(), value, size) == 0) {
                        log_debug("Variable '%s' is already in wanted state, skipping write.", variable);
                        return 0;
                }
        }

        // efivarfs makes the files of variables it does not know immutable, against accidental removal.
        unsigned saved_flags;
        int r = chattr_full(AT_FDCWD, p, 0, FS_IMMUTABLE_FL, &saved_flags, nullptr, {});
        bool saved_flags_valid = r >= 0;
        if (r < 0 && r != -ENOENT)
                log_debug_errno(r, "Failed to drop FS_IMMUTABLE_FL flag from '%s', ignoring: %m", p);

        OwnedFd fd;
        if (size == 0) {
                if (unlink(p) >= 0)
                        return 0;
                r = -errno;
        } else
                r = [&] {
                        fd.reset(open(p, O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0644));
                        if (!fd)
                                return -errno;

                        // The attribute word and the value must reach the kernel in one write sequence.
                        OwnedStr buf{static_cast<char *>(malloc(ATTRIBUTE_SIZE + size))};
                        if (!buf)
                                return -ENOMEM;
                        memcpy(buf.get(), &WANTED_ATTRIBUTES, ATTRIBUTE_SIZE);
                        memcpy(buf.get() + ATTRIBUTE_SIZE, value, size);
                        if (int k = loop_write(fd.get(), buf.get(), ATTRIBUTE_SIZE + size); k < 0)
                                return k;

                        // The options cache is judged by the variable's modification time.
                        if (futimens(fd.get(), nullptr) < 0)
                                log_debug_errno(errno, "Failed to update mtime/atime on %s, ignoring: %m", p);
                        return 0;
                }();

        if (saved_flags_valid) {
                int k = fd ? chattr_full(fd.get(), nullptr, saved_flags, FS_IMMUTABLE_FL, nullptr, nullptr, {})
                           : chattr_full(AT_FDCWD, p, saved_flags, FS_IMMUTABLE_FL, nullptr, nullptr, {});
                if (k < 0)
                        log_debug_errno(k, "Failed to restore FS_IMMUTABLE_FL on '%s', ignoring: %m", p);
        }
        return r;
}

int efi_get_variable_string(const char *variable, char **ret) {
        OwnedStr value;
        size_t size;
        if (int r = efi_get_variable(variable, nullptr, reinterpret_cast<void **>(value.put()), &size); r < 0)
                return r;

        char *s = utf16_to_utf8(reinterpret_cast<const char16_t *>(value.get()), size);
        if (!s)
                return -ENOMEM;
        if (ret)
                *ret = s;
        else
                free(s);
        return 0;
}

int efi_get_variable_path(const char *variable, char **ret) {
        OwnedStr s;
        if (int r = efi_get_variable_string(variable, s.put()); r < 0)
                return r;
        // The firmware writes paths with backslashes.
        string_replace_char(s.get(), '\\', '/');
        if (ret)
                *ret = TAKE_PTR(s);
        return 0;
}

int efi_set_variable_string(const char *variable, const char *value) {
        Owned<char16_t, free> u16{utf8_to_utf16(value, SIZE_MAX)};
        if (!u16)
                return -ENOMEM;
        return efi_set_variable(variable, u16.get(), (char16_strlen(u16.get()) + 1) * sizeof(char16_t));
}

bool is_efi_boot(void) {
        if (cached_efi_boot >= 0)
                return cached_efi_boot;

        if (detect_container() > 0)
                cached_efi_boot = false;
        else if (access("/sys/firmware/efi/", F_OK) >= 0)
                cached_efi_boot = true;
        else {
                if (errno != ENOENT)
                        log_debug_errno(
                                errno,
                                "Unable to test whether /sys/firmware/efi/ exists, assuming EFI not available: %m");
                cached_efi_boot = false;
        }
        return cached_efi_boot;
}

int read_flag(const char *variable) {
        if (!is_efi_boot())
                return 0;

        OwnedStr value;
        size_t size;
        if (int r = efi_get_variable(variable, nullptr, reinterpret_cast<void **>(value.put()), &size); r < 0)
                return r;
        if (size != 1)
                return -EINVAL;
        return value.get()[0] != 0;
}

bool is_efi_secure_boot(void) {
        if (cached_secure_boot >= 0)
                return cached_secure_boot;

        int r = read_flag(EFI_GLOBAL_VARIABLE(SecureBoot));
        if (r == -ENOENT)
                return (cached_secure_boot = false);
        if (r < 0) {
                log_debug_errno(r, "Error reading SecureBoot EFI variable, assuming not in SecureBoot mode: %m");
                return false;
        }
        return (cached_secure_boot = r);
}

SecureBootMode efi_get_secure_boot_mode(void) {
        if (cached_secure_boot_mode >= 0)
                return static_cast<SecureBootMode>(cached_secure_boot_mode);

        int secure = read_flag(EFI_GLOBAL_VARIABLE(SecureBoot));
        if (secure < 0) {
                if (secure != -ENOENT)
                        log_debug_errno(secure,
                                        "Error reading SecureBoot EFI variable, assuming not in SecureBoot mode: %m");
                return static_cast<SecureBootMode>(cached_secure_boot_mode = SECURE_BOOT_UNSUPPORTED);
        }

        // These came with a later firmware revision: missing or unreadable counts as not set.
        int audit = read_flag(EFI_GLOBAL_VARIABLE(AuditMode));
        int deployed = read_flag(EFI_GLOBAL_VARIABLE(DeployedMode));
        int setup = read_flag(EFI_GLOBAL_VARIABLE(SetupMode));
        log_debug("Secure boot variables: SecureBoot=%d AuditMode=%d DeployedMode=%d SetupMode=%d", secure, audit,
                  deployed, setup);

        SecureBootMode m = decode_secure_boot_mode(secure > 0, audit == 1, deployed == 1, setup == 1);
        cached_secure_boot_mode = m;
        return m;
}

SecureBootMode decode_secure_boot_mode(bool secure, bool audit, bool deployed, bool setup) {
        if (secure && deployed)
                return !audit && !setup ? SECURE_BOOT_DEPLOYED : SECURE_BOOT_UNKNOWN;
        if (secure)
                return !audit && !setup ? SECURE_BOOT_USER : SECURE_BOOT_UNKNOWN;
        if (deployed)
                return SECURE_BOOT_UNKNOWN;
        if (audit && setup)
                return SECURE_BOOT_AUDIT;
        if (setup)
                return SECURE_BOOT_SETUP;
        return audit ? SECURE_BOOT_UNKNOWN : SECURE_BOOT_DISABLED;
}

// Indexed by SecureBootMode.
static constexpr const char *const secure_boot_mode_table[] = {
        "unsupported", "disabled", "unknown", "audit", "deployed", "setup", "user",
};
static_assert(ELEMENTSOF(secure_boot_mode_table) == _SECURE_BOOT_MAX);

const char *secure_boot_mode_to_string(SecureBootMode m) {
        return string_table_name(secure_boot_mode_table, m);
}

namespace {

// Under Secure Boot the variable is not trusted: anyone with access to the firmware's store could
// change the kernel command line through it.
int read_efi_options_variable(char **ret) {
        if (is_efi_secure_boot()) {
                if (access(OPTIONS_EFIVARFS_PATH, F_OK) >= 0)
                        return -EPERM;
                return errno == ENOENT ? -ENODATA : -errno;
        }

        int r = efi_get_variable_string(EFI_VEXMORA_VARIABLE(VexmoraOptions), ret);
        return r == -ENOENT ? -ENODATA : r;
}

} // namespace

int vexmora_efi_options_variable(char **ret) {
        assert_se(ret);

        if (const char *e = secure_getenv("VEXMORA_EFI_OPTIONS")) {
                char *s = strdup(e);
                if (!s)
                        return -ENOMEM;
                *ret = s;
                return 0;
        }

        // The efivarfs file itself is never read here: a firmware call per lookup is too slow.
        int r = read_one_line_file(EFI_OPTIONS_CACHE_PATH, ret);
        return r == -ENOENT ? -ENODATA : r;
}

int cache_efi_options_variable(void) {
        OwnedStr line;
        if (int r = read_efi_options_variable(line.put()); r < 0)
                return r;
        return write_string_file_full(
                AT_FDCWD, EFI_OPTIONS_CACHE_PATH, line.get(),
                WRITE_STRING_FILE_CREATE | WRITE_STRING_FILE_ATOMIC | WRITE_STRING_FILE_MKDIR_0755, nullptr, nullptr);
}

int vexmora_efi_options_efivarfs_if_newer(char **ret) {
        assert_se(ret);

        // A missing variable counts as older than any cache.
        struct stat var = {}, cache;
        if (stat(OPTIONS_EFIVARFS_PATH, &var) < 0 && errno != ENOENT)
                return log_debug_errno(errno, "Failed to stat EFI variable VexmoraOptions: %m");

        bool have_cache = stat(EFI_OPTIONS_CACHE_PATH, &cache) >= 0;
        if (!have_cache && errno != ENOENT)
                log_debug_errno(errno, "Failed to stat " EFI_OPTIONS_CACHE_PATH ": %m");
        if (have_cache) {
                if (timespec_load_nsec(&cache.st_mtim) >= timespec_load_nsec(&var.st_mtim)) {
                        log_debug("Variable VexmoraOptions in cache is up to date.");
                        *ret = nullptr;
                        return 0;
                }
                log_debug("Variable VexmoraOptions in evifarfs is newer than in cache.");
        }

        OwnedStr s;
        if (int r = read_efi_options_variable(s.put()); r < 0)
                return log_debug_errno(r, "Failed to read VexmoraOptions EFI variable: %m");
        *ret = TAKE_PTR(s);
        return 0;
}

// Credentials handed to services: names, globs, the directories they are found in and reading them.
#include "creds-util.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "alloc-util.h"
#include "copy-file.h"
#include "dirent-util.h"
#include "fd-util.h"
#include "fileio.h"
#include "find-esp.h"
#include "log.h"
#include "memory-util.h"
#include "mkdir.h"
#include "parse-util.h"
#include "path-util.h"
#include "recurse-dir.h"
#include "string-util.h"

// Looks up named credentials as files in directories given by environment variables, and returns
// or copies their content. Names are validated before they are joined to a directory, so a lookup
// can't leave it. read_credential() is the base for the string, boolean, password and decrypting
// readers, which differ mainly in how they treat its errors: -ENXIO means no credentials directory
// and -ENOENT a missing credential, and both often count as a normal absence.
// pick_up_credentials() instead walks the whole directory and installs matching files elsewhere by
// prefix rules.
bool credential_name_valid(const char *s) {
        if (!filename_is_valid(s) || strlen(s) > CREDENTIAL_NAME_MAX || strchr(s, ':'))
                return false;
        for (const char *p = s; *p; p++)
                if (*p < ' ' || *p > '~')
                        return false;
        return true;
}

// Accepts "foo.*" by checking "foo." as a name. The length limit applies to that prefix, so a
// pattern can be one character longer than a name. Running out of memory also gives false.
bool credential_glob_valid(const char *s) {
        if (isempty(s))
                return false;
        // Handled first, since stripping the star would leave an empty prefix, which is not a
        // valid name.
        if (streq(s, "*"))
                return true;

        size_t n = strlen(s);
        // Without a trailing star it must be a plain name. The extra strpbrk() is needed because
        // "*", "?" and brackets are printable and pass the name check; it rejects "foo*bar".
        if (s[n - 1] != '*')
                return credential_name_valid(s) && !strpbrk(s, "*?[]");

        OwnedStr prefix{strndup(s, n - 1)};
        if (!prefix)
                return false;
        // Rejects a second wildcard: "a**" leaves the prefix "a*", which still contains one.
        return credential_name_valid(prefix.get()) && !strpbrk(prefix.get(), "*?[]");
}

// The result points into the environment, so it must not be freed and doesn't outlive a change to
// that variable.
static int get_credentials_dir_internal(const char *envvar, const char **ret) {
        // Not from the environment of a set-id program: its caller chose it.
        const char *e = secure_getenv(envvar);
        // Kept apart from -EINVAL so callers can treat an unset variable as "no credentials were
        // passed" while still reporting a malformed one.
        if (!e)
                return -ENXIO;
        if (!path_is_absolute(e) || !path_is_normalized(e))
                return -EINVAL;
        *ret = e;
        return 0;
}

int get_credentials_dir(const char **ret) {
        return get_credentials_dir_internal("CREDENTIALS_DIRECTORY", ret);
}

int get_encrypted_credentials_dir(const char **ret) {
        return get_credentials_dir_internal("ENCRYPTED_CREDENTIALS_DIRECTORY", ret);
}

// The caller owns the returned descriptor. -ENXIO means the variable is unset, while -ENOENT means
// it names a directory that doesn't exist.
int open_credentials_dir(void) {
        const char *d;
        if (int r = get_credentials_dir(&d); r < 0)
                return r;
        int fd = open(d, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        return fd < 0 ? -errno : fd;
}

// On success the caller owns *ret. On failure neither output is touched, so callers that promise a
// cleared result must do that themselves.
int read_credential(const char *name, void **ret, size_t *ret_size) {
        assert_se(ret);
        // Has to come before the join below: a name with a slash could otherwise reach files
        // outside the directory.
        if (!credential_name_valid(name))
                return -EINVAL;

        const char *d;
        if (int r = get_credentials_dir(&d); r < 0)
                return r;
        OwnedStr fn{path_join(d, name)};
        if (!fn)
                return -ENOMEM;

        char *data;
        size_t size;
        if (int r = read_full_file_full(AT_FDCWD, fn.get(), UINT64_MAX, SIZE_MAX, READ_FULL_FILE_ERASE, nullptr, &data,
                                        &size);
            r < 0)
                return r;
        *ret = data;
        if (ret_size)
                *ret_size = size;
        return 0;
}

// The string behind value is replaced only when the credential was read.
static int read_credential_string(const char *name, char **value) {
        void *data;
        if (int r = read_credential(name, &data, nullptr); r < 0)
                return r;
        // *value must be null or a heap string, never a literal or an uninitialised pointer.
        free(*value);
        *value = static_cast<char *>(data);
        return 0;
}

// Reads every pair even after a failure, so outputs may have been replaced although an error is
// returned. With results found, -ENOENT, -EACCES, found, it returns -EACCES and the first and last
// values are set.
int read_credential_strings_many_internal(const char *first_name, char **first_value, ...) {
        if (!first_name)
                return 0;

        int r = read_credential_string(first_name, first_value);
        // Without a credentials directory the remaining names would fail the same way, so none of
        // them is tried.
        if (r == -ENXIO)
                return 0;
        bool all = r >= 0;
        // A missing credential isn't an error here; it only clears all, which turns the final
        // result from 1 into 0.
        int ret = r < 0 && r != -ENOENT ? r : 0;

        va_list ap;
        va_start(ap, first_value);
        for (;;) {
                // The end marker must be passed as a pointer, because that is the type read here.
                // A missing marker would make the loop read beyond the arguments.
                const char *name = va_arg(ap, const char *);
                if (!name)
                        break;
                char **value = va_arg(ap, char **);
                assert_se(value);
                r = read_credential_string(name, value);
                if (r == -ENOENT)
                        all = false;
                else if (r < 0 && ret == 0)
                        ret = r;
        }
        va_end(ap);

        if (ret < 0)
                return ret;
        return all;
}

// Absence counts as false, but content that doesn't parse as a boolean is an error, so callers
// should test for a negative result before using it as a truth value.
int read_credential_bool(const char *name) {
        OwnedSecret<char> data;
        int r = read_credential(name, reinterpret_cast<void **>(data.put()), nullptr);
        if (IN_SET(r, -ENXIO, -ENOENT))
                return 0;
        if (r < 0)
                return r;
        return parse_boolean(data.get());
}

// The unencrypted directory wins if both hold the name. Each failure is logged here or by the
// function called, so callers needn't log it again.
int read_credential_with_decryption(const char *name, void **ret, size_t *ret_size) {
        if (!credential_name_valid(name))
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "Invalid credential name: %s", name);

        void *data;
        size_t size;
        int r = read_credential(name, &data, &size);
        if (r >= 0) {
                // A caller may pass null just to learn whether the credential exists; the content
                // is then erased instead of handed over.
                if (ret)
                        *ret = data;
                else
                        erase_and_free(data);
                if (ret_size)
                        *ret_size = size;
                return 1;
        }
        if (r == -ENOMEM)
                return log_oom();
        // Only absence leads on to the encrypted directory. Another error, such as a permission
        // problem, ends the lookup instead of being hidden by a second source.
        if (!IN_SET(r, -ENXIO, -ENOENT))
                return log_error_errno(r, "Failed read unencrypted credential '%s': %m", name);

        // Clears the outputs because read_credential() leaves them alone when it fails.
        auto not_found = [&] {
                if (ret)
                        *ret = nullptr;
                if (ret_size)
                        *ret_size = 0;
                return 0;
        };

        const char *d;
        r = get_encrypted_credentials_dir(&d);
        if (r == -ENXIO)
                return not_found();
        if (r < 0)
                return log_error_errno(r, "Failed to determine encrypted credentials directory: %m");

        OwnedStr fn{path_join(d, name)};
        if (!fn)
                return log_oom();
        OwnedSecret<char> blob;
        size_t blob_size;
        r = read_full_file_full(AT_FDCWD, fn.get(), UINT64_MAX, SIZE_MAX, READ_FULL_FILE_ERASE, nullptr, blob.put(),
                                &blob_size);
        if (r == -ENOENT)
                return not_found();
        if (r < 0)
                return log_error_errno(r, "Failed to read encrypted credential data: %m");

        // input only borrows the encrypted bytes, so blob must live until decryption is done;
        // plain receives a separate buffer.
        struct iovec input = {blob.get(), blob_size}, plain = {};
        // Decrypting in-process may need the host secret, whose file mode is 0400, so unprivileged
        // processes ask the credential service instead. Both paths take the same name, time and
        // user ID, so the same checks can apply.
        if (geteuid() == 0)
                r = decrypt_credential_and_warn(name, now(CLOCK_REALTIME), nullptr, nullptr, getuid(), &input,
                                                CREDENTIAL_ACCEPT_ANY_SCOPE, &plain);
        else
                r = ipc_decrypt_credential(name, now(CLOCK_REALTIME), getuid(), &input, CREDENTIAL_ACCEPT_ANY_SCOPE,
                                           &plain);
        // No message here, as both decryption functions log their own failures.
        if (r < 0)
                return r;

        if (ret)
                *ret = plain.iov_base;
        else
                erase_and_free(plain.iov_base);
        if (ret_size)
                *ret_size = plain.iov_len;
        return 1;
}

// The user name becomes part of a credential name, so one containing ":" or "/" yields -EINVAL.
// *ret_is_hashed is set only on success, and the caller owns the password.
int get_credential_user_password(const char *username, char **ret_password, bool *ret_is_hashed) {
        assert_se(username && ret_password && ret_is_hashed);

        OwnedStr hashed{strjoin("passwd.hashed-password.", username)};
        if (!hashed)
                return -ENOMEM;
        void *data;
        int r = read_credential(hashed.get(), &data, nullptr);
        if (r >= 0) {
                *ret_password = static_cast<char *>(data);
                *ret_is_hashed = true;
                return 0;
        }
        // Tracks the name tried last, so the message below names the credential that r belongs to.
        const char *failed = hashed.get();

        OwnedStr plain;
        // The plaintext form is tried only when the hashed one doesn't exist. A hashed password
        // that exists but can't be read ends the lookup rather than giving way to another
        // password.
        if (r == -ENOENT) {
                plain.reset(strjoin("passwd.plaintext-password.", username));
                if (!plain)
                        return -ENOMEM;
                r = read_credential(plain.get(), &data, nullptr);
                if (r >= 0) {
                        *ret_password = static_cast<char *>(data);
                        *ret_is_hashed = false;
                        return 0;
                }
                failed = plain.get();
        }

        log_debug_errno(r, "Couldn't read credential '%s', ignoring: %m", failed);
        *ret_password = nullptr;
        return r;
}

int get_global_boot_credentials_path(char **ret) {
        assert_se(ret);

        OwnedStr path;
        int r = find_xbootldr_and_warn(nullptr, nullptr, /* unprivileged_mode= */ 0, path.put(), nullptr, nullptr);
        // Only -ENOKEY, meaning no such partition was found, moves on to the ESP. Any other
        // failure is returned, so a broken lookup isn't mistaken for a missing partition.
        if (r == -ENOKEY) {
                r = find_esp_and_warn(nullptr, nullptr, /* unprivileged_mode= */ 0, path.put(), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
                if (r == -ENOKEY) {
                        *ret = nullptr;
                        return 0;
                }
                if (r < 0)
                        return log_error_errno(r, "Failed to find ESP partition: %m");
        } else if (r < 0)
                return log_error_errno(r, "Failed to find XBOOTLDR partition: %m");

        OwnedStr joined{path_join(path.get(), "loader/credentials")};
        if (!joined)
                return log_oom();
        log_debug("Determined global boot credentials path as: %s", joined.get());
        *ret = TAKE_PTR(joined);
        return 1;
}

// The caller must have checked that name starts with rule.prefix, since the prefix is skipped by
// length alone. With prefix "net." and suffix ".conf", "net.eth0" is installed as "eth0.conf".
static int pick_up_credential(int dfd, const char *name, const CredentialPickupRule &rule) {
        OwnedStr fn{strjoin(name + strlen(rule.prefix), strempty(rule.suffix))};
        if (!fn)
                return log_oom();
        // Needed because the remainder can be empty: a name equal to the prefix, in a rule without
        // a suffix, leaves no file name at all.
        if (!filename_is_valid(fn.get()))
                return log_warning_errno(SYNTHETIC_ERRNO(EINVAL),
                                         "Passed credential '%s' would result in invalid filename '%s'.", name,
                                         fn.get());

        if (int r = mkdir_p_label(rule.target_dir, 0755); r < 0)
                return log_warning_errno(r, "Failed to create '%s': %m", rule.target_dir);

        OwnedStr target{path_join(rule.target_dir, fn.get())};
        if (!target)
                return log_oom();
        if (int r = copy_file_at_full(dfd, name, AT_FDCWD, target.get(), 0, 0644, 0, 0, {}, nullptr, nullptr); r < 0)
                return log_warning_errno(r, "Failed to copy credential %s → file %s: %m", name, target.get());

        log_info("Installed %s from credential.", target.get());
        return 0;
}

// A failing credential doesn't stop the others. The result is the first error met, or 0, which
// also covers the case where nothing matched.
int pick_up_credentials(const CredentialPickupRule *table, size_t n_table_entry) {
        assert_se(table && n_table_entry > 0);

        int fd = open_credentials_dir();
        if (IN_SET(fd, -ENXIO, -ENOENT)) {
                log_debug("No credentials found.");
                return 0;
        }
        if (fd < 0)
                return log_error_errno(fd, "Failed to open credentials directory: %m");
        OwnedFd dfd{fd};

        Owned<DirEntryArray, free> des;
        // Sorting makes the order of copies, and so which error counts as first, independent of
        // the directory's own order. Some file systems don't report entry types, so they are
        // requested explicitly for the check below.
        if (int r = readdir_all(dfd.get(),
                                RECURSE_DIR_FLAG_SORT | RECURSE_DIR_FLAG_NO_HIDDEN | RECURSE_DIR_FLAG_ENSURE_TYPE,
                                des.put());
            r < 0)
                return log_error_errno(r, "Failed to enumerate credentials: %m");

        int ret = 0;
        for (size_t i = 0; i < des->n_entries; i++) {
                const struct dirent *de = des->entries[i];
                if (de->d_type != DT_REG)
                        continue;
                // Rows are tried in table order and the first matching prefix wins, so "net.link."
                // has to stand before "net." to have an effect.
                for (size_t j = 0; j < n_table_entry; j++) {
                        if (!startswith(de->d_name, table[j].prefix))
                                continue;
                        int r = pick_up_credential(dfd.get(), de->d_name, table[j]);
                        if (r < 0 && ret == 0)
                                ret = r;
                        // Leaves the table after the first match even if the copy failed, so a
                        // credential is never installed by two rows.
                        break;
                }
        }
        return ret;
}

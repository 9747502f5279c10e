// Importing system credentials from the boot loader, the firmware and the kernel command line.
#include "import-creds.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>

#include "alloc-util.h"
#include "confidential-virt.h"
#include "copy.h"
#include "creds-util.h"
#include "escape.h"
#include "fd-util.h"
#include "fileio.h"
#include "format-util.h"
#include "fs-atomic.h"
#include "hexdecoct.h"
#include "initrd-util.h"
#include "io-util.h"
#include "log.h"
#include "memory-util.h"
#include "mkdir.h"
#include "mount-util.h"
#include "mountpoint-util.h"
#include "parse-util.h"
#include "path-util.h"
#include "proc-cmdline.h"
#include "recurse-dir.h"
#include "smbios11.h"
#include "string-util.h"
#include "strv.h"
#include "virt.h"

namespace {

constexpr char kSmbiosTextPrefix[] = "io.vexmora.credential:";
constexpr char kSmbiosBinaryPrefix[] = "io.vexmora.credential.binary:";

// Closes the context's directory when its source group is done.
struct ImportContext {
        CredentialImportState s = CREDENTIAL_IMPORT_STATE_INIT;
        ImportContext() = default;
        ImportContext(const ImportContext &) = delete;
        ImportContext &operator=(const ImportContext &) = delete;
        ~ImportContext() { s.target_dir_fd = safe_close(s.target_dir_fd); }
};

void count_imported(CredentialImportState *c, uint64_t size) {
        c->total_size += size;
        c->n_credentials++;
}

// Creates the file of one credential in the context's directory, once its size fits. Returns 1 with the
// directory and the file, 0 when the credential is skipped, or the error that ends the group.
int open_import_target(CredentialImportState *c, const char *dir, bool mount, const char *name, uint64_t size,
                       int *ret_dfd, OwnedFd &ret_fd) {
        if (!credential_size_ok(c, name, size))
                return 0;
        int dfd = acquire_credential_directory(c, dir, mount);
        if (dfd < 0)
                return dfd;
        int fd = open_credential_file_for_write(dfd, dir, name);
        if (fd == -EEXIST)
                return 0;
        if (fd < 0)
                return fd;
        *ret_dfd = dfd;
        ret_fd.reset(fd);
        return 1;
}

// Writes one credential from a buffer into the context's directory. Returns 1 when written, 0 when
// skipped, or the error that ends the group.
int import_buffer(CredentialImportState *c, const char *dir, bool mount, const char *name, const void *data,
                  size_t size) {
        int dfd;
        OwnedFd out;
        if (int r = open_import_target(c, dir, mount, name, size, &dfd, out); r <= 0)
                return r;
        if (int r = loop_write(out.get(), data, size); r < 0) {
                (void) unlinkat(dfd, name, 0);
                return log_error_errno(r, "Failed to write credential: %m");
        }
        count_imported(c, size);
        return 1;
}

// The same, copying at most size bytes from the descriptor src.
int import_copy(CredentialImportState *c, const char *dir, bool mount, const char *name, int src, uint64_t size) {
        int dfd;
        OwnedFd out;
        if (int r = open_import_target(c, dir, mount, name, size, &dfd, out); r <= 0)
                return r;
        int r = copy_bytes(src, out.get(), size, static_cast<CopyFlags>(0));
        struct stat st;
        if (r >= 0 && fstat(out.get(), &st) < 0)
                r = -errno;
        if (r < 0) {
                (void) unlinkat(dfd, name, 0);
                return log_error_errno(r, "Failed to create credential '%s': %m", name);
        }
        // What arrived counts, not what was announced: a source may be shorter.
        count_imported(c, static_cast<uint64_t>(st.st_size));
        return 1;
}

// Reads dir sorted, without dot files. Returns 0 with the entries, or -errno (logged as "ignoring").
int read_sorted(int dfd, const char *shown, Owned<DirEntryArray, free> &ret) {
        if (int r = readdir_all(dfd, RECURSE_DIR_FLAG_SORT | RECURSE_DIR_FLAG_NO_HIDDEN, ret.put()); r < 0)
                return log_warning_errno(r, "Failed to read '%s' contents, ignoring: %m", shown);
        return 0;
}

// Opens name in dfd as a regular file for a copy. Returns the descriptor with its size, or -errno
// (logged, the credential is skipped).
int open_regular_credential(int dfd, const char *name, uint64_t *ret_size) {
        OwnedFd fd{openat(dfd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY)};
        if (fd.get() < 0)
                return log_warning_errno(errno, "Failed to open %s, ignoring: %m", name);
        struct stat st;
        if (fstat(fd.get(), &st) < 0)
                return log_warning_errno(errno, "Failed to stat %s, ignoring: %m", name);
        if (!S_ISREG(st.st_mode))
                return log_warning_errno(SYNTHETIC_ERRNO(EINVAL),
                                         "Credential file %s is not a regular file, ignoring: %m", name);
        *ret_size = static_cast<uint64_t>(st.st_size);
        return fd.release();
}

// One boot-loader directory into the untrusted context. Returns 0 or the error that ends the group.
int import_boot_dir(CredentialImportState *c, const char *path) {
        OwnedFd dfd{open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW)};
        if (dfd.get() < 0) {
                if (errno == ENOENT) {
                        log_debug("No credentials passed via %s.", path);
                        return 0;
                }
                log_warning_errno(errno, "Failed to open '%s', ignoring: %m", path);
                return 0;
        }
        Owned<DirEntryArray, free> des;
        if (read_sorted(dfd.get(), path, des) < 0)
                return 0;
        for (size_t i = 0; i < des->n_entries; i++) {
                const char *fn = des->entries[i]->d_name;
                const char *suffix = endswith(fn, ".cred");
                if (!suffix)
                        continue;
                OwnedStr name{strndup(fn, static_cast<size_t>(suffix - fn))};
                if (!name)
                        return log_oom();
                if (!credential_name_valid(name.get())) {
                        log_warning("Credential '%s' has invalid name, ignoring.", fn);
                        continue;
                }
                uint64_t size;
                int fd = open_regular_credential(dfd.get(), fn, &size);
                if (fd < 0)
                        continue;
                OwnedFd src{fd};
                int r = import_copy(c, ENCRYPTED_SYSTEM_CREDENTIALS_DIRECTORY, false, name.get(), src.get(), size);
                if (r < 0)
                        return r;
                if (r > 0)
                        log_debug("Successfully copied boot credential '%s'.", name.get());
        }
        return 0;
}

// Returns 0, or the error that ends the boot-loader group, or that of sealing its directory.
int import_credentials_boot(void) {
        if (!in_initrd())
                return 0;
        ImportContext c;
        for (const char *p : {"/.extra/credentials/", "/.extra/global_credentials/"})
                if (int r = import_boot_dir(&c.s, p); r < 0)
                        return r;
        if (c.s.n_credentials == 0)
                return 0;
        log_debug("Imported %u credentials from boot loader.", c.s.n_credentials);
        return finalize_credentials_dir(ENCRYPTED_SYSTEM_CREDENTIALS_DIRECTORY, "ENCRYPTED_CREDENTIALS_DIRECTORY");
}

bool firmware_sources_trusted(void) {
        return detect_container() <= 0 && detect_confidential_virtualization() <= 0;
}

int import_credentials_qemu(CredentialImportState *c) {
        if (!firmware_sources_trusted())
                return 0;
        OwnedFd dfd{open(QEMU_FWCFG_CREDENTIALS_PATH, O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
        if (dfd.get() < 0) {
                if (errno == ENOENT)
                        log_debug("No credentials passed via fw_cfg.");
                else
                        log_warning_errno(errno, "Failed to open '" QEMU_FWCFG_CREDENTIALS_PATH "', ignoring: %m");
                return 0;
        }
        return import_credentials_fw_cfg_dir(c, dfd.get());
}

} // namespace

int import_credentials_fw_cfg_dir(CredentialImportState *c, int dir_fd) {
        Owned<DirEntryArray, free> des;
        if (read_sorted(dir_fd, QEMU_FWCFG_CREDENTIALS_PATH, des) < 0)
                return 0;
        for (size_t i = 0; i < des->n_entries; i++) {
                const char *name = des->entries[i]->d_name;
                if (!credential_name_valid(name)) {
                        log_warning("Credential '%s' has invalid name, ignoring.", name);
                        continue;
                }
                OwnedFd vfd{openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
                if (vfd.get() < 0) {
                        log_warning_errno(errno, "Failed to open '" QEMU_FWCFG_CREDENTIALS_PATH "'/%s/, ignoring: %m",
                                          name);
                        continue;
                }
                OwnedStr sz;
                if (int r = read_full_file_full(vfd.get(), "size", UINT64_MAX, 2048, static_cast<ReadFullFileFlags>(0),
                                                nullptr, sz.put(), nullptr);
                    r < 0) {
                        log_warning_errno(r, "Failed to read '" QEMU_FWCFG_CREDENTIALS_PATH "'/%s/size, ignoring: %m",
                                          name);
                        continue;
                }
                unsigned long long size;
                if (safe_atollu(strstrip(sz.get()), &size) < 0) {
                        log_warning("Failed to parse size of credential '%s', ignoring: %s", name, sz.get());
                        continue;
                }
                if (!credential_size_ok(c, name, size))
                        continue;
                OwnedFd raw{openat(vfd.get(), "raw", O_RDONLY | O_CLOEXEC)};
                if (raw.get() < 0) {
                        log_warning_errno(
                                errno, "Failed to open '" QEMU_FWCFG_CREDENTIALS_PATH "'/%s/raw, ignoring: %m", name);
                        continue;
                }
                int r = import_copy(c, SYSTEM_CREDENTIALS_DIRECTORY, true, name, raw.get(), size);
                if (r < 0)
                        return r;
                if (r > 0)
                        log_debug("Successfully copied qemu fw_cfg credential '%s'.", name);
        }
        return 0;
}

namespace {

// One OEM string; returns 0 or the error that ends the group.
int import_smbios_string(CredentialImportState *c, const char *s, size_t l) {
        bool binary;
        const char *p;
        if (l >= strlen(kSmbiosTextPrefix) && memcmp(s, kSmbiosTextPrefix, strlen(kSmbiosTextPrefix)) == 0) {
                binary = false;
                p = s + strlen(kSmbiosTextPrefix);
        } else if (l >= strlen(kSmbiosBinaryPrefix) &&
                   memcmp(s, kSmbiosBinaryPrefix, strlen(kSmbiosBinaryPrefix)) == 0) {
                binary = true;
                p = s + strlen(kSmbiosBinaryPrefix);
        } else {
                OwnedStr e{cescape_length(s, l)};
                log_debug("Ignoring OEM string: %s", strempty(e.get()));
                return 0;
        }
        const char *end = s + l;
        const char *eq = static_cast<const char *>(memchr(p, '=', static_cast<size_t>(end - p)));
        if (!eq) {
                log_warning("SMBIOS OEM string lacks '=' character, ignoring.");
                return 0;
        }
        OwnedStr name{strndup(p, static_cast<size_t>(eq - p))};
        if (!name)
                return log_oom();
        if (!credential_name_valid(name.get())) {
                OwnedStr e{cescape(name.get())};
                log_warning("SMBIOS credential name '%s' is not valid, ignoring.", strempty(e.get()));
                return 0;
        }
        const char *value = eq + 1;
        size_t n = static_cast<size_t>(end - value);
        OwnedSecret<void> decoded;
        if (binary) {
                if (int r = unbase64mem_full(value, n, true, decoded.put(), &n); r < 0) {
                        if (r == -ENOMEM)
                                return log_oom();
                        log_warning_errno(r, "Failed to base64 decode credential '%s', ignoring: %m", name.get());
                        return 0;
                }
                value = static_cast<const char *>(decoded.get());
        }
        int r = import_buffer(c, SYSTEM_CREDENTIALS_DIRECTORY, true, name.get(), value, n);
        if (r > 0)
                log_debug("Successfully processed SMBIOS credential '%s'.", name.get());
        return r < 0 ? r : 0;
}

int import_credentials_smbios(CredentialImportState *c) {
        if (!firmware_sources_trusted())
                return 0;
        for (unsigned i = 0; i < UINT_MAX; i++) {
                OwnedSecret<char> data;
                size_t size;
                int r = read_smbios11_field(i, CREDENTIAL_IMPORT_SIZE_MAX, data.put(), &size);
                if (r == -ENOENT)
                        break;
                if (r < 0) {
                        log_warning_errno(r, "Failed to read SMBIOS type #11 object %u, ignoring: %m", i);
                        break;
                }
                if (r = import_credentials_smbios_strings(c, data.get(), size); r < 0)
                        return r;
        }
        return 0;
}

int import_credentials_proc_cmdline(CredentialImportState *c) {
        if (int r = proc_cmdline_parse(proc_cmdline_callback, c, static_cast<ProcCmdlineFlags>(0)); r < 0)
                return log_error_errno(r, "Failed to parse /proc/cmdline: %m");
        return 0;
}

// The initrd's hand-over directory into the trusted context, emptied of what was taken and removed.
int import_credentials_initrd(CredentialImportState *c) {
        OwnedFd dfd{open(INITRD_CREDENTIALS_DIRECTORY, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW)};
        if (dfd.get() < 0) {
                if (errno == ENOENT)
                        log_debug("No credentials passed from initrd.");
                else
                        log_warning_errno(errno, "Failed to open '" INITRD_CREDENTIALS_DIRECTORY "', ignoring: %m");
                return 0;
        }
        Owned<DirEntryArray, free> des;
        if (read_sorted(dfd.get(), INITRD_CREDENTIALS_DIRECTORY, des) < 0)
                return 0;
        int ret = 0;
        for (size_t i = 0; i < des->n_entries; i++) {
                const char *name = des->entries[i]->d_name;
                if (!credential_name_valid(name)) {
                        log_warning("Credential '%s' has invalid name, ignoring.", name);
                        continue;
                }
                uint64_t size;
                int fd = open_regular_credential(dfd.get(), name, &size);
                if (fd < 0)
                        continue;
                OwnedFd src{fd};
                int r = import_copy(c, SYSTEM_CREDENTIALS_DIRECTORY, true, name, src.get(), size);
                if (r < 0) {
                        ret = r;
                        break;
                }
                if (r == 0)
                        continue;
                log_debug("Successfully copied initrd credential '%s'.", name);
                (void) unlinkat(dfd.get(), name, 0);
        }
        dfd.reset();
        if (rmdir(INITRD_CREDENTIALS_DIRECTORY) < 0)
                log_warning_errno(errno,
                                  "Failed to remove " INITRD_CREDENTIALS_DIRECTORY " after import, ignoring: %m");
        return ret;
}

// Step for a manager started with credential directories handed in.
int merge_credentials_trusted(const char *creds_dir) {
        if (in_initrd())
                return 0;
        if (!streq_ptr(creds_dir, SYSTEM_CREDENTIALS_DIRECTORY)) {
                log_debug("Not importing initrd credentials, as foreign $CREDENTIALS_DIRECTORY has been set.");
                return 0;
        }
        ImportContext c;
        int r = import_credentials_initrd(&c.s);
        if (c.s.n_credentials == 0)
                return r;
        log_debug("Merged %u credentials from initrd.", c.s.n_credentials);
        int k = finalize_credentials_dir(SYSTEM_CREDENTIALS_DIRECTORY, "CREDENTIALS_DIRECTORY");
        return r < 0 ? r : k;
}

int import_credentials_trusted(void) {
        ImportContext c;
        int q = import_credentials_qemu(&c.s);
        int w = import_credentials_smbios(&c.s);
        int r = import_credentials_proc_cmdline(&c.s);
        int z = in_initrd() ? 0 : import_credentials_initrd(&c.s);
        int ret = 0;
        if (c.s.n_credentials > 0) {
                log_debug("Imported %u credentials from kernel command line/smbios/fw_cfg/initrd.", c.s.n_credentials);
                ret = finalize_credentials_dir(SYSTEM_CREDENTIALS_DIRECTORY, "CREDENTIALS_DIRECTORY");
        }
        for (int e : {q, w, r, z})
                if (ret == 0 && e < 0)
                        ret = e;
        return ret;
}

void report_credentials(void) {
        int p = report_credentials_per_func("regular credentials", get_credentials_dir);
        int q = report_credentials_per_func("untrusted credentials", get_encrypted_credentials_dir);
        log_full(p > 0 || q > 0 ? LOG_INFO : LOG_DEBUG, "Acquired %i regular credentials, %i untrusted credentials.",
                 p > 0 ? p : 0, q > 0 ? q : 0);

        // The virtual machine manager supervises us: its socket becomes the manager's own.
        OwnedSecret<void> data;
        size_t size = 0;
        int r = read_credential_with_decryption("vmm.notify_socket", data.put(), &size);
        if (r < 0) {
                log_warning_errno(r, "Failed to read 'vmm.notify_socket' credential, ignoring: %m");
                return;
        }
        if (r == 0 || size == 0 || isempty(static_cast<const char *>(data.get())))
                return;
        if (setenv("NOTIFY_SOCKET", static_cast<const char *>(data.get()), 1) < 0)
                log_warning_errno(errno, "Failed to set $NOTIFY_SOCKET environment variable, ignoring: %m");
}

} // namespace

bool credential_size_ok(CredentialImportState *c, const char *name, uint64_t size) {
        assert(c);
        char a[FORMAT_BYTES_MAX], b[FORMAT_BYTES_MAX], m[FORMAT_BYTES_MAX];
        if (size > CREDENTIAL_IMPORT_SIZE_MAX) {
                log_warning("Credential '%s' is larger than allowed limit (%s > %s), skipping.", name,
                            format_bytes(a, sizeof a, size), format_bytes(m, sizeof m, CREDENTIAL_IMPORT_SIZE_MAX));
                return false;
        }
        if (size > CREDENTIAL_IMPORT_SIZE_MAX - c->total_size) {
                log_warning("Accumulated credential size would be above allowed limit (%s+%s > %s), skipping '%s'.",
                            format_bytes(a, sizeof a, c->total_size), format_bytes(b, sizeof b, size),
                            format_bytes(m, sizeof m, CREDENTIAL_IMPORT_SIZE_MAX), name);
                return false;
        }
        return true;
}

int acquire_credential_directory(CredentialImportState *c, const char *path, bool mount) {
        assert(c);
        assert(path);
        if (c->target_dir_fd >= 0)
                return c->target_dir_fd;

        int r = path_is_mount_point(path);
        if (r > 0)
                (void) mount_verbose_full(LOG_WARNING, nullptr, path, nullptr,
                                          MS_BIND | MS_REMOUNT | credentials_fs_mount_flags(false), nullptr, false);
        else if (r < 0 && r != -ENOENT)
                return log_error_errno(r, "Failed to determine if %s is a mount point: %m", path);
        else {
                (void) mkdirat_parents_label(AT_FDCWD, path, 0755);
                if (int k = mkdirat_safe_label(AT_FDCWD, path, 0700, 0, 0, MKDIR_SAFE_WARN); k < 0)
                        return log_error_errno(k, "Failed to create %s mount point: %m", path);
                if (mount)
                        (void) mount_credentials_fs(path, CREDENTIAL_IMPORT_SIZE_MAX, false);
        }

        int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
                return log_error_errno(errno, "Failed to open %s: %m", path);
        c->target_dir_fd = fd;
        return fd;
}

int open_credential_file_for_write(int dir_fd, const char *dir_name, const char *name) {
        assert(dir_fd >= 0);
        assert(name);
        int fd = openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0400);
        if (fd >= 0)
                return fd;
        if (errno == EEXIST) {
                log_debug("Credential '%s' set twice, ignoring.", name);
                return -EEXIST;
        }
        return log_error_errno(errno, "Failed to create %s/%s: %m", dir_name, name);
}

int finalize_credentials_dir(const char *dir, const char *envvar) {
        assert(dir);
        assert(envvar);
        if (int r = make_mount_point(dir); r < 0)
                log_warning_errno(r, "Failed to make '%s' a mount point, ignoring: %m", dir);
        else
                (void) mount_verbose_full(LOG_WARNING, nullptr, dir, nullptr,
                                          MS_BIND | MS_REMOUNT | credentials_fs_mount_flags(true), nullptr, false);
        if (setenv(envvar, dir, 1) < 0)
                return log_error_errno(errno, "Failed to set $%s environment variable: %m", envvar);
        return 0;
}

int symlink_credential_dir(const char *envvar, const char *value, const char *where) {
        assert(envvar);
        assert(value);
        assert(where);
        if (!path_is_valid_full(value, true) || !path_is_absolute(value))
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL),
                                       "String specified via $%s is not a valid absolute path, refusing: %s", envvar,
                                       value);
        if (path_equal(value, where))
                return 0;
        (void) mkdirat_parents_label(AT_FDCWD, where, 0755);
        if (int r = symlinkat_idempotent(value, AT_FDCWD, where, true); r < 0)
                return log_error_errno(r, "Failed to link $%s to %s: %m", envvar, where);
        return 0;
}

int report_credentials_per_func(const char *title, int (*get)(const char **ret)) {
        assert(title);
        assert(get);
        const char *d = nullptr;
        if (int r = get(&d); r < 0) {
                if (r != -ENXIO)
                        log_warning_errno(r, "Failed to determine %s directory: %m", title);
                return r;
        }
        Owned<DirEntryArray, free> des;
        if (int r = readdir_all_at(AT_FDCWD, d, RECURSE_DIR_FLAG_SORT | RECURSE_DIR_FLAG_NO_HIDDEN, des.put()); r < 0)
                return log_warning_errno(r, "Failed to enumerate credentials directory %s: %m", d);
        OwnedStrv names;
        int n = 0;
        for (size_t i = 0; i < des->n_entries; i++) {
                const char *name = des->entries[i]->d_name;
                if (!credential_name_valid(name))
                        continue;
                if (strv_extend(inout(names), name) < 0)
                        return log_oom();
                n++;
        }
        if (n > 0) {
                OwnedStr list{strv_join(names.get(), ", ")};
                if (!list)
                        return log_oom();
                log_info("Received %s: %s", title, list.get());
        }
        return n;
}

int proc_cmdline_callback(const char *key, const char *value, void *data) {
        CredentialImportState *c = static_cast<CredentialImportState *>(data);
        assert(key);
        assert(c);
        bool binary;
        if (proc_cmdline_key_streq(key, "vexmora.set_credential"))
                binary = false;
        else if (proc_cmdline_key_streq(key, "vexmora.set_credential_binary"))
                binary = true;
        else
                return 0;

        const char *colon = value ? strchr(value, ':') : nullptr;
        if (!colon) {
                log_warning("Credential assignment through kernel command line lacks ':' character, ignoring: %s",
                            strempty(value));
                return 0;
        }
        OwnedStr name{strndup(value, static_cast<size_t>(colon - value))};
        if (!name)
                return log_oom();
        if (!credential_name_valid(name.get())) {
                log_warning("Credential name '%s' is invalid, ignoring.", name.get());
                return 0;
        }
        const char *v = colon + 1;
        size_t n = strlen(v);
        OwnedSecret<void> decoded;
        if (binary) {
                if (int r = unbase64mem_full(v, n, true, decoded.put(), &n); r < 0) {
                        if (r == -ENOMEM)
                                return log_oom();
                        log_warning_errno(r, "Failed to decode binary credential '%s' data, ignoring: %m", name.get());
                        return 0;
                }
                v = static_cast<const char *>(decoded.get());
        }
        int r = import_buffer(c, SYSTEM_CREDENTIALS_DIRECTORY, true, name.get(), v, n);
        if (r > 0)
                log_debug("Successfully processed kernel command line credential '%s'.", name.get());
        return r < 0 ? r : 0;
}

int import_credentials_smbios_strings(CredentialImportState *c, const char *data, size_t size) {
        assert(c);
        assert(data || size == 0);
        const char *end = data + size;
        for (const char *p = data; p < end;) {
                size_t l = strnlen(p, static_cast<size_t>(end - p));
                if (l > 0)
                        if (int r = import_smbios_string(c, p, l); r < 0)
                                return r;
                p += l + 1;
        }
        return 0;
}

int import_credentials(void) {
        const char *received = nullptr, *received_encrypted = nullptr;
        if (int r = get_credentials_dir(&received); r < 0) {
                if (r != -ENXIO)
                        log_warning_errno(r, "Failed to determine credentials directory, ignoring: %m");
                received = nullptr;
        }
        if (int r = get_encrypted_credentials_dir(&received_encrypted); r < 0) {
                if (r != -ENXIO)
                        log_warning_errno(r, "Failed to determine encrypted credentials directory, ignoring: %m");
                received_encrypted = nullptr;
        }

        int ret = 0;
        if (received || received_encrypted) {
                log_debug("Not importing credentials, $CREDENTIALS_DIRECTORY or $ENCRYPTED_CREDENTIALS_DIRECTORY "
                          "already set.");
                // The variables are borrowed from the environment, which the steps below change.
                OwnedStr dir{received ? strdup(received) : nullptr};
                OwnedStr dir_encrypted{received_encrypted ? strdup(received_encrypted) : nullptr};
                if ((received && !dir) || (received_encrypted && !dir_encrypted))
                        return log_oom();
                if (dir)
                        ret = symlink_credential_dir("CREDENTIALS_DIRECTORY", dir.get(), SYSTEM_CREDENTIALS_DIRECTORY);
                if (dir_encrypted)
                        if (int r = symlink_credential_dir("ENCRYPTED_CREDENTIALS_DIRECTORY", dir_encrypted.get(),
                                                           ENCRYPTED_SYSTEM_CREDENTIALS_DIRECTORY);
                            r < 0 && ret == 0)
                                ret = r;
                if (int r = merge_credentials_trusted(dir.get()); r < 0 && ret == 0)
                        ret = r;
        } else {
                bool import = true;
                int r = proc_cmdline_get_bool("vexmora.import_credentials",
                                              PROC_CMDLINE_DROP_RD_PREFIX | PROC_CMDLINE_TRUE_WHEN_MISSING, &import);
                if (r < 0)
                        log_debug_errno(r, "Failed to check vexmora.import_credentials= kernel command line option, "
                                           "proceeding: %m");
                else if (!import) {
                        log_notice("vexmora.import_credentials=no is set, skipping importing of credentials.");
                        return 0;
                }
                ret = import_credentials_boot();
                if (int k = import_credentials_trusted(); k < 0 && ret == 0)
                        ret = k;
        }

        report_credentials();
        return ret;
}

// Filling a unit's credential directory before its command runs: sources, stores, literal values, and
// the private mount they end up in (a plain directory with ACLs where nothing may be mounted).
#include <errno.h>
#include <fcntl.h>
#include <glob.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "acl-util.h"
#include "alloc-util.h"
#include "creds-util.h"
#include "errno-util.h"
#include "exec-context.h"
#include "exec-credential.h"
#include "execute.h"
#include "fd-util.h"
#include "fileio.h"
#include "glob-util.h"
#include "hashmap.h"
#include "io-util.h"
#include "label-util.h"
#include "log.h"
#include "memory-util.h"
#include "mkdir.h"
#include "mount-util.h"
#include "mountpoint-util.h"
#include "ordered-set.h"
#include "path-util.h"
#include "process-util.h"
#include "random-util.h"
#include "recurse-dir.h"
#include "stat-util.h"
#include "strv.h"
#include "time-util.h"
#include "tmpfile-util.h"
#include "user-util.h"
#include "vexmora/vx-path.h"

namespace {

// The budget for one fill of a credential directory, names and contents together:
// LoadCredentialArgs::left starts here. The same figure is handed to mount_credentials_fs() as the
// size of a new mount.
constexpr uint64_t kCredentialsTotalMax = 1024 * 1024;
constexpr size_t kCredentialSizeMax = 1024 * 1024;
// The read limit for encrypted sources is 128 KiB larger, 1179648 bytes against 1048576, because
// ciphertext is longer than what it holds. The decrypted bytes must still fit the remaining total.
constexpr size_t kEncryptedCredentialSizeMax = 1024 * 1024 + 128 * 1024;

// The state of one fill, passed down through the loaders. Two members change on the way: encrypted
// is set anew for each source before it is read, and left shrinks with each credential written.
// The others stay as fill_directory() set them, and write_dfd is borrowed from there.
struct LoadCredentialArgs {
        const ExecContext *context;
        const ExecParameters *params;
        const char *unit;
        bool encrypted;
        int write_dfd;
        uid_t uid;
        gid_t gid;
        // True when the directory being filled lies on a mount of its own rather than in the plain
        // fallback directory. It permits grant_uid() to use fchown() where ACLs can't be had.
        bool ownership_ok;
        // Bytes still free in the total. Only maybe_decrypt_and_write_credential() lowers it, so
        // the LoadCredentialArgs must be passed by reference on the way there; a copy would lose
        // the deduction.
        uint64_t left;
};

// A credential's bytes as read, erased when released.
struct Secret {
        OwnedSecret<char> data;
        size_t size = 0;
};

bool not_supported_or_permitted(int r) {
        return ERRNO_IS_NOT_SUPPORTED(r) || ERRNO_IS_PRIVILEGE(r);
}

// The two kinds of credential store. The kind selects the received directory and the directory
// suffix in credential_search_path().
enum class Store { Trusted, Encrypted };

// Builds the directories of one kind in order of precedence: the received directory first, then
// the fixed system roots or the user's lookup paths. For the system scope and Store::Encrypted
// that gives the received directory, /etc/credstore.encrypted, then the same name below /run,
// /usr/local/lib and /usr/lib. *ret is written only on success and belongs to the caller.
int credential_search_path(const ExecParameters *p, Store kind, char ***ret) {
        OwnedStrv l;
        const char *received = kind == Store::Encrypted ? p->received_encrypted_credentials_directory
                                                        : p->received_credentials_directory;
        const char *suffix = kind == Store::Encrypted ? "credstore.encrypted" : "credstore";
        if (received && strv_extend(inout(l), received) < 0)
                return -ENOMEM;
        if (p->runtime_scope == RUNTIME_SCOPE_SYSTEM) {
                for (const char *root : {"/etc/", "/run/", "/usr/local/lib/", "/usr/lib/"}) {
                        OwnedStr d{path_join(root, suffix)};
                        if (!d || strv_consume(inout(l), d.release()) < 0)
                                return -ENOMEM;
                }
        } else {
                for (uint64_t base : {VX_PATH_USER_CONFIG, VX_PATH_USER_RUN, VX_PATH_USER_LIBDIR}) {
                        OwnedStrv found;
                        // A lookup that fails merely leaves its directories out; running out of
                        // memory while adding found ones does end the search.
                        if (vx_path_lookup_strv(base, suffix, found.put()) < 0)
                                continue;
                        if (strv_extend_strv(inout(l), found.get(), false) < 0)
                                return -ENOMEM;
                }
        }
        *ret = l.release();
        return 0;
}

// Joins both kinds into one list, encrypted stores first. A name present in
// /usr/lib/credstore.encrypted and in /etc/credstore is therefore found in the encrypted one,
// although /etc leads within its own kind.
int all_search_path(const ExecParameters *p, char ***ret) {
        OwnedStrv encrypted, trusted;
        if (int r = credential_search_path(p, Store::Encrypted, encrypted.put()); r < 0)
                return r;
        if (int r = credential_search_path(p, Store::Trusted, trusted.put()); r < 0)
                return r;
        if (strv_extend_strv(inout(encrypted), trusted.get(), false) < 0)
                return -ENOMEM;
        // The joined string serves the log line alone, so failing to allocate it is no error.
        OwnedStr joined{strv_join(encrypted.get(), ":")};
        log_debug("Credential search path is: %s", joined ? joined.get() : "(null)");
        *ret = encrypted.release();
        return 0;
}

// 1 when a file of that name is in the directory, 0 when not, or the logged error.
int credential_exists(int dfd, const char *id) {
        // AT_SYMLINK_NOFOLLOW makes the entry itself count: a symbolic link with no target still
        // occupies the name.
        if (faccessat(dfd, id, F_OK, AT_SYMLINK_NOFOLLOW) >= 0)
                return 1;
        if (errno == ENOENT)
                return 0;
        return log_debug_errno(errno, "Failed to test if credential %s exists: %m", id);
}

// Gives the unit's user access to an open file or directory; mask holds the usual permission bits
// (4 read, 1 search). An ACL entry is tried first, so that the owner stays the calling user.
// Nothing is done without a valid uid or when the unit runs as the calling user, who owns the file
// already.
int grant_uid(const LoadCredentialArgs &a, int fd, unsigned mask) {
        if (!uid_is_valid(a.uid) || a.uid == getuid())
                return 0;
        int r = fd_add_uid_acl_permission(fd, a.uid, mask);
        if (r >= 0)
                return 0;
        // Handing the file over is safe only inside a mount nobody else sees.
        if (!a.ownership_ok || !not_supported_or_permitted(r))
                return r;
        return fchown(fd, a.uid, a.gid) < 0 ? -errno : 0;
}

// Writes under a temporary name and renames at the end, so that a credential shows up under its id
// complete and with its final permissions, or not at all. The rename replaces an entry that
// already has the id; callers that want the first one to win ask credential_exists() before.
int write_credential(const LoadCredentialArgs &a, const char *id, const void *data, size_t size) {
        OwnedStr tmp;
        if (int r = tempfn_random_child("", "cred", tmp.put()); r < 0)
                return r;
        OwnedFd fd{openat(a.write_dfd, tmp.get(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600)};
        if (!fd)
                return -errno;
        int r = loop_write(fd.get(), data, size);
        // The mode must be set before the ACL. On a file with an ACL the group bits of chmod() set
        // the ACL mask, so 0400 afterwards would leave the user's entry without effect.
        if (r >= 0 && fchmod(fd.get(), 0400) < 0)
                r = -errno;
        if (r >= 0)
                r = grant_uid(a, fd.get(), 4);
        if (r >= 0 && renameat(a.write_dfd, tmp.get(), a.write_dfd, id) < 0)
                r = -errno;
        // Every failure after the file was created ends here, with r holding the first error; the
        // temporary file goes so that it can't be taken for a credential.
        if (r < 0)
                (void) unlinkat(a.write_dfd, tmp.get(), 0);
        return r;
}

// The last step of each source: decrypts if a.encrypted says so, charges the budget and writes.
// data stays the caller's; when decrypted it is pointed at plain, which lives until the function
// returns.
int maybe_decrypt_and_write_credential(LoadCredentialArgs &a, const char *id, const char *data, size_t size) {
        struct iovec plain = {};
        // Erases and frees the decrypted bytes on each way out. Without decryption plain stays
        // empty and there is nothing to release.
        ScopeGuard erase{[&plain] {
                explicit_bzero_safe(plain.iov_base, plain.iov_len);
                free(plain.iov_base);
        }};
        if (a.encrypted) {
                struct iovec input = {const_cast<char *>(data), size};
                // In the system scope the decryption is done in this process; in other scopes it
                // is asked for through ipc_decrypt_credential(). The id goes along in both cases.
                int r = a.params->runtime_scope == RUNTIME_SCOPE_SYSTEM
                                ? decrypt_credential_and_warn(id, now(CLOCK_REALTIME), nullptr, nullptr, getuid(),
                                                              &input, CREDENTIAL_ACCEPT_ANY_SCOPE, &plain)
                                : ipc_decrypt_credential(id, now(CLOCK_REALTIME), getuid(), &input,
                                                         static_cast<CredentialCryptFlags>(0), &plain);
                if (r < 0)
                        return r;
                data = static_cast<const char *>(plain.iov_base);
                size = plain.iov_len;
        }
        // The name counts as well as the contents: "db.key" with 100 bytes takes 106, leaving
        // 1048470 of 1048576. A credential of exactly 1 MiB thus never fits, since its name comes
        // on top. The size here is that after decryption.
        uint64_t add = strlen(id) + static_cast<uint64_t>(size);
        if (add > a.left)
                return -E2BIG;
        if (int r = write_credential(a, id, data, size); r < 0)
                return log_debug_errno(r, "Failed to write credential '%s': %m", id);
        // Charged only after the write succeeded.
        a.left -= add;
        return 0;
}

// Reads one source with the limit and decoding that a.encrypted asks for. A source over the limit
// is an error, not cut short. With a bind_name the path may also be a socket, which is connected
// to from that name.
int read_source(const LoadCredentialArgs &a, int dfd, const char *path, const char *bind_name, Secret *ret) {
        ReadFullFileFlags flags = READ_FULL_FILE_ERASE | READ_FULL_FILE_FAIL_WHEN_LARGER;
        if (a.encrypted)
                flags |= READ_FULL_FILE_UNBASE64;
        if (bind_name)
                flags |= READ_FULL_FILE_CONNECT_SOCKET;
        return read_full_file_full(dfd, path, UINT64_MAX,
                                   a.encrypted ? kEncryptedCredentialSizeMax : kCredentialSizeMax, flags, bind_name,
                                   ret->data.put(), &ret->size);
}

// Loads one credential as id, from a path of one of three forms: a file name relative to read_dfd
// (from a directory walk), an absolute path, or a bare credential name looked up in the stores.
// Callers without a directory pass -EBADF. Anything else gives -EINVAL. Returns 0 also when a
// source is missing and that is allowed.
int load_credential(LoadCredentialArgs &a, const char *id, int read_dfd, const char *path) {
        bool missing_ok;
        Secret s;
        int r;
        if (read_dfd >= 0) {
                if (!filename_is_valid(path))
                        return -EINVAL;
                // The file may vanish between the listing of the directory and this read.
                missing_ok = true;
                r = read_source(a, read_dfd, path, nullptr, &s);
        } else if (path_is_absolute(path)) {
                if (!path_is_valid(path))
                        return -EINVAL;
                // A path spelled out must exist, unless set_credentials has a value for the id to
                // fall back on.
                missing_ok = false;
                uint64_t rnd;
                random_bytes(&rnd, sizeof rnd);
                OwnedStr bind;
                // The socket's server can read from the peer address which unit asks for which
                // credential; the random number keeps the addresses of separate connections apart.
                // With the number 0x1f, unit "foo.service" and id "db" the name is
                // "@1f/unit/foo.service/db".
                if (asprintf(bind.put(), "@%" PRIx64 "/unit/%s/%s", rnd, a.unit, id) < 0)
                        return -ENOMEM;
                r = read_source(a, AT_FDCWD, path, bind.get(), &s);
        } else if (credential_name_valid(path)) {
                missing_ok = true;
                OwnedStrv search;
                if (r = all_search_path(a.params, search.put()); r < 0)
                        return r;
                // Set beforehand so that an empty search path counts as a missing credential.
                r = -ENOENT;
                for (char *dir : strv_range(search.get())) {
                        OwnedStr full{path_join(dir, path)};
                        if (!full)
                                return -ENOMEM;
                        // A store holds encrypted or plain files by its kind.
                        LoadCredentialArgs kind = a;
                        kind.encrypted = endswith(dir, "credstore.encrypted") ||
                                         streq_ptr(dir, a.params->received_encrypted_credentials_directory);
                        r = read_source(kind, AT_FDCWD, full.get(), nullptr, &s);
                        // Only absence moves on to the next directory. A file that exists but
                        // can't be read ends the search with its error instead of being covered up
                        // by one of lower precedence.
                        if (r != -ENOENT)
                                break;
                }
        } else
                return -EINVAL;

        // A missing source is skipped if its form allows it or if set_credentials holds the same
        // id, which fill_credentials() writes later. With such a value in reserve the message is
        // logged at debug level, otherwise at info level.
        if (r == -ENOENT && (missing_ok || hashmap_contains(a.context->set_credentials, id))) {
                int level = hashmap_contains(a.context->set_credentials, id) ? LOG_DEBUG : LOG_INFO;
                log_full_errno(level, r, "Couldn't read inherited credential '%s', skipping: %m", path);
                return 0;
        }
        if (r < 0)
                return log_debug_errno(r, "Failed to read credential '%s': %m", path);
        return maybe_decrypt_and_write_credential(a, id, s.data.get(), s.size);
}

// What the walk over a credential directory hands to its callback: the fill's state, and the id
// that prefixes the names found.
struct DirWalk {
        LoadCredentialArgs *args;
        const char *id;
};

// Loads one file of a directory given as a credential source. The id is built from the configured
// one and the path below the directory, while the file is opened relative to dir_fd, the directory
// holding it, hence by d_name and not by path. An error stops the walk and fails the set-up.
int load_cred_recurse_dir_cb(RecurseDirEvent event, const char *path, int dir_fd, int, const struct dirent *de,
                             const struct statx *, void *userdata) {
        auto *w = static_cast<DirWalk *>(userdata);
        if (event != RECURSE_DIR_EVENT_ENTRY || !IN_SET(de->d_type, DT_REG, DT_SOCK))
                return RECURSE_DIR_RESULT_CONTINUE;

        OwnedStr id{strjoin(w->id, "/", path)};
        if (!id)
                return -ENOMEM;
        // Ids can't contain slashes, so the path is flattened: id "app" and file "tls/key" give
        // "app_tls_key".
        for (char *c = id.get(); *c; c++)
                if (*c == '/')
                        *c = '_';
        if (!credential_name_valid(id.get()))
                return log_debug_errno(-EINVAL, "Credential would get ID '%s', which is not valid, refusing.",
                                       id.get());
        // Flattening can make two files collide, such as "tls/key" and "tls_key". The first one
        // met stays, and the walk's sorting makes that choice repeatable.
        int r = credential_exists(w->args->write_dfd, id.get());
        if (r < 0)
                return r;
        if (r > 0) {
                log_debug("Skipping credential with duplicated ID %s at %s", id.get(), path);
                return RECURSE_DIR_RESULT_CONTINUE;
        }
        if (r = load_credential(*w->args, id.get(), dir_fd, de->d_name); r < 0)
                return r;
        return RECURSE_DIR_RESULT_CONTINUE;
}

int load_credential_glob(LoadCredentialArgs &a, const ExecImportCredential *ic, char **search,
                         ReadFullFileFlags flags) {
        for (char *dir : strv_range(search)) {
                OwnedStr pattern{path_join(dir, ic->glob)};
                if (!pattern)
                        return -ENOMEM;
                glob_t g = {};
                int r = safe_glob(pattern.get(), 0, &g);
                GlobGuard free_glob{&g};
                // No match in this directory, or no such directory: the next one may have some.
                if (r == -ENOENT)
                        continue;
                if (r < 0)
                        return r;
                for (size_t i = 0; i < g.gl_pathc; i++) {
                        const char *match = g.gl_pathv[i];
                        OwnedStr fn;
                        if (r = path_extract_filename(match, fn.put()); r < 0)
                                return log_debug_errno(r, "Failed to extract filename from '%s': %m", match);
                        if (ic->rename) {
                                // Replaces the glob's fixed part by the new name and keeps what
                                // the trailing "*" matched. Glob "app.*" and rename "svc." turn
                                // "app.key" into "svc.key": skip is 5 - 1 = 4 and the rest "key".
                                // Without a trailing "*" skip is the glob's full length;
                                // std::min() keeps it within the file name.
                                size_t skip = strlen(ic->glob) - (endswith(ic->glob, "*") ? 1 : 0);
                                const char *rest = fn.get() + std::min(skip, strlen(fn.get()));
                                OwnedStr renamed{strjoin(ic->rename, rest)};
                                if (!renamed)
                                        return -ENOMEM;
                                fn = std::move(renamed);
                        }
                        if (!credential_name_valid(fn.get())) {
                                log_debug("Skipping credential with invalid name: %s", fn.get());
                                continue;
                        }
                        // Asked with the name after renaming. Since directories are searched in
                        // order of precedence, the earlier one wins, as does a credential loaded
                        // explicitly before the imports.
                        if (r = credential_exists(a.write_dfd, fn.get()); r < 0)
                                return r;
                        if (r > 0) {
                                log_debug("Skipping credential with duplicated ID %s at %s", fn.get(), match);
                                continue;
                        }
                        Secret s;
                        r = read_full_file_full(AT_FDCWD, match, UINT64_MAX,
                                                a.encrypted ? kEncryptedCredentialSizeMax : kCredentialSizeMax, flags,
                                                nullptr, s.data.put(), &s.size);
                        if (r < 0)
                                return log_debug_errno(r, "Failed to read credential '%s': %m", match);
                        if (r = maybe_decrypt_and_write_credential(a, fn.get(), s.data.get(), s.size); r < 0)
                                return r;
                }
        }
        return 0;
}

// The order of the three groups is their precedence: explicit loads, then imports, then literal
// values. Imports and literals give way to an id that is already there, so moving a group would
// change which source wins. The first error ends the fill and leaves what was written to the
// caller.
int fill_credentials(LoadCredentialArgs &a) {
        const ExecContext *c = a.context;
        for (ExecLoadCredential *lc : hashmap_values<ExecLoadCredential *>(c->load_credentials)) {
                a.encrypted = lc->encrypted;
                if (!path_is_absolute(lc->path)) {
                        if (int r = load_credential(a, lc->id, -EBADF, lc->path); r < 0)
                                return r;
                        continue;
                }
                // Opening with O_DIRECTORY tells a directory from the rest. ENOTDIR means a file
                // or socket, and ENOENT is passed on too, because load_credential() decides
                // whether the source may be missing.
                OwnedFd sub{open(lc->path, O_DIRECTORY | O_CLOEXEC | O_RDONLY)};
                if (!sub) {
                        if (errno != ENOENT && errno != ENOTDIR)
                                return log_debug_errno(errno, "Failed to open credential source '%s': %m", lc->path);
                        if (int r = load_credential(a, lc->id, -EBADF, lc->path); r < 0)
                                return r;
                        continue;
                }
                DirWalk w{&a, lc->id};
                // ENSURE_TYPE matters to the callback, which goes by d_type, and some file systems
                // don't fill that in by themselves.
                if (int r = recurse_dir(sub.get(), nullptr, 0, UINT_MAX,
                                        RECURSE_DIR_FLAG_SORT | RECURSE_DIR_FLAG_NO_HIDDEN |
                                                RECURSE_DIR_FLAG_ENSURE_TYPE,
                                        load_cred_recurse_dir_cb, &w);
                    r < 0)
                        return r;
        }

        if (!ordered_set_isempty(c->import_credentials)) {
                OwnedStrv trusted, encrypted;
                if (int r = credential_search_path(a.params, Store::Trusted, trusted.put()); r < 0)
                        return r;
                if (int r = credential_search_path(a.params, Store::Encrypted, encrypted.put()); r < 0)
                        return r;
                for (ExecImportCredential *ic : ordered_set_items<ExecImportCredential *>(c->import_credentials)) {
                        ReadFullFileFlags flags = READ_FULL_FILE_ERASE | READ_FULL_FILE_FAIL_WHEN_LARGER;
                        // For each glob the plain stores come before the encrypted ones, the
                        // reverse of all_search_path(). With the duplicate check, a plain file
                        // wins over an encrypted one of the same name here.
                        a.encrypted = false;
                        if (int r = load_credential_glob(a, ic, trusted.get(), flags); r < 0)
                                return r;
                        a.encrypted = true;
                        if (int r = load_credential_glob(a, ic, encrypted.get(), flags | READ_FULL_FILE_UNBASE64);
                            r < 0)
                                return r;
                }
        }

        for (ExecSetCredential *sc : hashmap_values<ExecSetCredential *>(c->set_credentials)) {
                // A literal value is a default: it is written only if no load or import has
                // produced the id.
                int r = credential_exists(a.write_dfd, sc->id);
                if (r < 0)
                        return r;
                if (r > 0) {
                        log_debug("Skipping credential with duplicated ID %s", sc->id);
                        continue;
                }
                a.encrypted = sc->encrypted;
                if (r = maybe_decrypt_and_write_credential(a, sc->id, static_cast<const char *>(sc->data), sc->size);
                    r < 0)
                        return r;
        }
        return 0;
}

// Fills the chosen directory; its ACL ends read-only with read access for the unit's user.
int fill_directory(const ExecContext *c, const ExecParameters *p, const char *unit, const char *where,
                   bool ownership_ok, uid_t uid, gid_t gid) {
        OwnedFd dfd{open(where, O_DIRECTORY | O_CLOEXEC)};
        if (!dfd)
                return -errno;
        // The directory may be left read-only by an earlier fill, so writing is allowed first and
        // withdrawn once the last credential is in place.
        if (int r = fd_acl_make_writable(dfd.get()); r < 0)
                return r;
        LoadCredentialArgs a = {c, p, unit, false, dfd.get(), uid, gid, ownership_ok, kCredentialsTotalMax};
        if (int r = fill_credentials(a); r < 0)
                return r;
        if (int r = fd_acl_make_read_only(dfd.get()); r < 0)
                return r;
        // Read and search (4 | 1) on the directory. It comes last, so that the unit's user gets in
        // only when the contents are complete.
        return grant_uid(a, dfd.get(), 4 | 1);
}

// Prepares the credentials in workspace and brings them to final. reuse_workspace accepts a mount
// that is already on workspace; must_mount rules out filling final as a plain directory. Both
// paths must exist. On success final is a mount with the credentials, or, where mounting is not
// permitted and must_mount is false, a plain directory.
int setup_credentials_internal(const ExecContext *c, const ExecParameters *p, const char *unit, const char *final,
                               const char *workspace, bool reuse_workspace, bool must_mount, uid_t uid, gid_t gid) {
        int r = path_is_mount_point(final);
        if (r < 0)
                return r;
        bool final_mounted = r > 0;
        if (final_mounted) {
                // A fresh set-up drops the old mount and goes on as if there had been none.
                if (FLAGS_SET(p->flags, EXEC_CREDENTIALS_FRESH)) {
                        if (r = umount_verbose(LOG_DEBUG, final, MNT_DETACH | UMOUNT_NOFOLLOW); r < 0)
                                return r;
                        final_mounted = false;
                } else {
                        // A mount with contents is kept for the unit's next process, and the
                        // sources aren't read again. An empty one is filled in place.
                        if (r = dir_is_empty(final, false); r < 0)
                                return r;
                        if (r == 0) {
                                log_debug("Credential dir for unit '%s' already set up, skipping.", unit);
                                return 0;
                        }
                        must_mount = true;
                }
        }

        bool workspace_mounted = false;
        const char *where = workspace;
        // Whether to bind final over the workspace instead of mounting a new file system there. It
        // is so when final is a mount already, and below also when a new file system can't be
        // mounted.
        bool bind = final_mounted && !reuse_workspace;
        if (reuse_workspace) {
                if (r = path_is_mount_point(workspace); r < 0)
                        return r;
                if (r > 0)
                        workspace_mounted = true;
                else
                        bind = final_mounted;
        }
        if (!workspace_mounted && !bind) {
                if (mount_credentials_fs(workspace, kCredentialsTotalMax, /* ro= */ false) >= 0)
                        workspace_mounted = true;
                else
                        bind = true;
        }
        if (bind && !workspace_mounted) {
                // The bind mount gives a second, writable view of final. MS_REMOUNT with MS_BIND
                // changes the flags of the workspace's mount alone, so final keeps its own.
                // Lacking the privilege to bind leads to the plain directory, provided must_mount
                // is false.
                if (mount(final, workspace, nullptr, MS_BIND | MS_REC, nullptr) >= 0) {
                        if (mount(nullptr, workspace, nullptr, credentials_fs_mount_flags(false) | MS_BIND | MS_REMOUNT,
                                  nullptr) < 0)
                                return -errno;
                        workspace_mounted = true;
                } else if (!must_mount && ERRNO_IS_PRIVILEGE(errno)) {
                        where = final;
                } else
                        return -errno;
        }

        (void) label_fix_full(AT_FDCWD, where, final, static_cast<LabelFixFlags>(0));

        // workspace_mounted doubles as ownership_ok: files may be handed over by fchown() only on
        // the mount, not in the plain directory.
        r = fill_directory(c, p, unit, where, workspace_mounted, uid, gid);
        if (r < 0) {
                // A half-filled mount must not stay: the next run would find it non-empty and take
                // it for a finished set-up.
                if (final_mounted)
                        (void) umount2(final, MNT_DETACH | UMOUNT_NOFOLLOW);
                return r;
        }

        // In the plain directory the files are in place already. The parent needs mode 0755 so
        // that the unit's user can pass through it to final, and chmod() sets that regardless of
        // the umask.
        if (!workspace_mounted) {
                OwnedStr parent;
                if (r = path_extract_directory(final, parent.put()); r < 0)
                        return r;
                return chmod(parent.get(), 0755) < 0 ? -errno : 0;
        }
        // When final was bound over the workspace, the files went straight into its file system
        // and only the second view has to go.
        if (final_mounted)
                return umount_verbose(LOG_DEBUG, workspace, MNT_DETACH | UMOUNT_NOFOLLOW);
        // Read-only first, then moved: final appears in one step, complete and not writable. In
        // the other order it would be writable for a moment.
        if (mount(nullptr, workspace, nullptr, credentials_fs_mount_flags(true) | MS_BIND | MS_REMOUNT, nullptr) < 0)
                return -errno;
        return mount(workspace, final, nullptr, MS_MOVE, nullptr) < 0 ? -errno : 0;
}

// The set-up in a child of a mount namespace of its own, whose workspace on /dev/shm nobody else sees;
// its final move onto final is what others see. Returns the child's result.
int setup_credentials_in_child(const ExecContext *c, const ExecParameters *p, const char *unit, const char *final,
                               uid_t uid, gid_t gid) {
        // The child's error comes back through a pipe: an exit status alone would lose it.
        int result[2];
        if (pipe2(result, O_CLOEXEC) < 0)
                return -errno;
        OwnedFd result_read{result[0]}, result_write{result[1]};
        int r = safe_fork_full("(vx-mkdcreds)", nullptr, nullptr, 0,
                               FORK_DEATHSIG_SIGTERM | FORK_WAIT | FORK_NEW_MOUNTNS, nullptr);
        if (r == 0) {
                // As a slave, /dev passes none of the child's mounts back, so the workspace stays
                // invisible outside. The move needs it too: the kernel refuses MS_MOVE for a mount
                // whose parent is shared. The runtime directory is left as it is, since the move
                // onto final has to propagate.
                r = mount(nullptr, "/dev", nullptr, MS_SLAVE | MS_REC, nullptr) < 0 ? -errno : 0;
                // Reuse is off because /dev/shm is commonly a mount already, and not ours to fill.
                // must_mount is on, so a lack of privileges comes back as an error and the caller
                // chooses the fallback.
                if (r >= 0)
                        r = setup_credentials_internal(c, p, unit, final, "/dev/shm", false, true, uid, gid);
                (void) loop_write(result_write.get(), &r, sizeof r);
                _exit(r < 0 ? EXIT_FAILURE : EXIT_SUCCESS);
        }
        // Our copy of the write end must be closed before reading; otherwise a child that died
        // without writing would leave the read() waiting for ever. Reading only after the child's
        // end is no problem, as one int fits into the pipe's buffer.
        result_write.reset();
        // -EPROTO stands for a child that failed. Its own error replaces it if one arrived, which
        // lets the caller tell missing privileges from other failures.
        if (r == -EPROTO) {
                int child = 0;
                if (read(result_read.get(), &child, sizeof child) == sizeof child && child < 0)
                        r = child;
        }
        return r;
}

// 1 when a mount made on path from another mount namespace shows in ours (the mount it goes on has
// peers), 0 if not, or -errno.
int mount_passes_on(const char *path) {
        // Finds the mount that path lies on by its id, then looks that id up in the mount table.
        int id;
        if (int r = path_get_mnt_id_at(AT_FDCWD, path, &id); r < 0)
                return r;
        OwnedStr table;
        if (int r = read_virtual_file_at(AT_FDCWD, "/proc/self/mountinfo", SIZE_MAX, table.put(), nullptr); r < 0)
                return r;
        // "ID PARENT MAJ:MIN ROOT POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER"
        char prefix[DECIMAL_STR_MAX(int) + 1];
        (void) snprintf(prefix, sizeof prefix, "%i ", id);
        for (const char *line = table.get(); *line;) {
                const char *end = strchrnul(line, '\n');
                std::string_view l{line, static_cast<size_t>(end - line)};
                line = *end ? end + 1 : end;
                // The space in the prefix makes the id match whole: "36 " fits the line "36 35
                // ..." but not "361 35 ...".
                if (!l.starts_with(prefix))
                        continue;
                // Only the part before " - " is searched, where a mount with peers has a
                // "shared:N" field. Blanks inside paths are written as \040 in this table, so a
                // path can't imitate the field or the separator.
                return l.substr(0, l.find(" - ")).find(" shared:") != std::string_view::npos;
        }
        return -ENOENT;
}

// The errors taken to mean that a mount namespace or a mount can't be had here, as in a container.
// r may be the child's own error and not just that of the fork.
bool errno_means_no_namespace(int r) {
        return IN_SET(r, -EOPNOTSUPP, -ENOTTY, -ENOSYS, -EAFNOSUPPORT, -EPFNOSUPPORT, -EPROTONOSUPPORT,
                      -ESOCKTNOSUPPORT, -ENOPROTOOPT, -EPERM, -EACCES);
}

} // namespace

// Makes the directory <runtime>/credentials/<unit> and fills it. A child in its own mount
// namespace is the first choice; set-up in this namespace follows if mounts wouldn't reach us,
// didn't arrive, or the child failed for want of namespaces or privileges. Other errors are
// returned as they are. Returns 0 at once when the parameters or the context call for no
// credentials.
int exec_setup_credentials(const ExecContext *c, const ExecParameters *p, const char *unit, uid_t uid, gid_t gid) {
        assert(c);
        assert(p);
        assert(unit);

        if (!exec_params_need_credentials(p) || !exec_context_has_credentials(c))
                return 0;
        const char *prefix = p->prefix[EXEC_DIRECTORY_RUNTIME];
        if (!prefix)
                return -EINVAL;

        OwnedStr top{path_join(prefix, "credentials")};
        OwnedStr final{path_join(top.get(), unit)};
        if (!top || !final)
                return -ENOMEM;
        // Both must exist before mount_passes_on() and the child look at final. An existing
        // directory is fine and keeps its mode; a new final is closed to other users until it is
        // filled.
        for (auto [path, mode] : {std::pair{top.get(), 0755}, std::pair{final.get(), 0700}})
                if (int r = mkdirat_label(AT_FDCWD, path, mode); r < 0 && r != -EEXIST)
                        return r;
        // Only an empty plain directory goes, one that received nothing: also after a failure.
        ScopeGuard remove_empty{[&] { (void) rmdir(final.get()); }};

        // The child's mount reaches our view only where the runtime directory's mount passes mounts on to
        // its peers, as on a booted system; where it is private (a container, a sandbox) the set-up is made
        // here instead, so that the sources are read once: a socket may give a credential only once.
        int passes_on = mount_passes_on(final.get());
        if (passes_on < 0)
                log_debug_errno(passes_on, "Failed to tell whether mounts on %s pass on, assuming they do: %m",
                                final.get());
        int r = 0;
        bool lost = passes_on == 0;
        if (lost)
                log_debug("Mounts on the credential directory of unit '%s' do not pass on, setting it up in place.",
                          unit);
        else if (r = setup_credentials_in_child(c, p, unit, final.get(), uid, gid); r >= 0) {
                // Success in the child says nothing about our view, so the result is checked here.
                // If final is no mount, the child's work went away with its namespace and is done
                // again in place.
                int k = path_is_mount_point(final.get());
                if (k < 0)
                        return k;
                lost = k == 0;
                if (lost)
                        log_debug("Credential mount of unit '%s' did not propagate, setting it up in place.", unit);
        }
        if (lost || (r < 0 && errno_means_no_namespace(r))) {
                // The fallback of containers: a mount made right here, else a plain directory on the runtime
                // file system, which may reach swap, protected by its mode and ACLs alone.
                OwnedStr tmp_top{path_join(prefix, "vexmora/temporary-credentials")};
                OwnedStr workspace{path_join(tmp_top.get(), unit)};
                if (!tmp_top || !workspace)
                        return -ENOMEM;
                for (const char *path : {tmp_top.get(), workspace.get()})
                        if (r = mkdir_p_label(path, 0700); r < 0 && r != -EEXIST)
                                return r;
                // Here a mount left on the workspace by a failed run is taken over, and a plain
                // directory is accepted. The workspace is a directory per unit, unlike the child's
                // /dev/shm, since this namespace is shared with the set-up of other units.
                r = setup_credentials_internal(c, p, unit, final.get(), workspace.get(), true, false, uid, gid);
                // Removing the workspace must not disturb errno. It succeeds once the mount has
                // moved away; a workspace that is still a mount point stays, to be reused next
                // time.
                PROTECT_ERRNO;
                (void) rmdir(workspace.get());
                if (r < 0)
                        return r;
        } else if (r < 0)
                return r;
        return 0;
}

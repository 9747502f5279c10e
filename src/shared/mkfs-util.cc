// Creating file systems with their maker programs, populated from a source tree where the type allows.
#include "mkfs-util.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "alloc-util.h"
#include "dirent-util.h"
#include "env-util.h"
#include "extract-word.h"
#include "fd-util.h"
#include "fileio.h"
#include "find-executable.h"
#include "fs-util.h"
#include "log.h"
#include "mount-util.h"
#include "mountpoint-util.h"
#include "path-util.h"
#include "process-util.h"
#include "recurse-dir.h"
#include "rm-rf.h"
#include "stat-util.h"
#include "string-util.h"
#include "strv.h"
#include "tmpfile-util.h"
#include "utf8.h"

namespace {

template <class... Names>
bool str_in(const char *s, Names... names) {
        return ((streq(s, names)) || ...);
}

bool is_ext(const char *t) {
        return str_in(t, "ext2", "ext3", "ext4");
}

// 1 found, 0 not found, or the lookup error.
int have_program(const char *name) {
        int r = find_executable_full(name, nullptr, nullptr, true, nullptr, nullptr);
        if (r == -ENOENT)
                return 0;
        return r < 0 ? r : 1;
}

int require_program(const char *name) {
        int r = have_program(name);
        if (r < 0)
                return log_error_errno(r, "Failed to determine whether %s binary exists: %m", name);
        if (r == 0)
                return log_error_errno(-EPROTONOSUPPORT, "%s binary not available.", name);
        return 0;
}

// The longest prefix of whole UTF-8 characters that fits max_bytes.
int truncate_label(const char *label, size_t max_bytes, char **ret) {
        if (!utf8_is_valid(label))
                return -EINVAL;
        size_t n = 0;
        while (label[n]) {
                int k = utf8_encoded_valid_unichar(label + n, SIZE_MAX);
                if (k < 0)
                        return k;
                if (n + k > max_bytes)
                        break;
                n += k;
        }
        char *s = strndup(label, n);
        if (!s)
                return -ENOMEM;
        *ret = s;
        return 0;
}

int fat_label(const char *label, char **ret) {
        OwnedStr s;
        if (int r = utf8_to_ascii(label, '_', s.put()); r < 0)
                return r;
        if (strlen(s.get()) > 11)
                s.get()[11] = 0;
        ascii_strupper(s.get());
        for (char *p = s.get(); *p; p++)
                if (strchr("*?.,;:/\\|+=<>[]\"", *p) || static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f)
                        *p = '_';
        *ret = s.release();
        return 0;
}

struct Protofile {
        FILE *f;
        const char *tmpdir;
        bool slashes_are_spaces;
};

int protofile_print_item(RecurseDirEvent event, const char *path, int dir_fd, int /* inode_fd */,
                         const struct dirent *de, const struct statx *sx, void *userdata) {
        auto *p = static_cast<Protofile *>(userdata);
        if (event == RECURSE_DIR_EVENT_LEAVE) {
                fputs("$\n", p->f);
                return RECURSE_DIR_RESULT_CONTINUE;
        }
        if (!IN_SET(event, RECURSE_DIR_EVENT_ENTER, RECURSE_DIR_EVENT_ENTRY) || !de || !sx)
                return RECURSE_DIR_RESULT_CONTINUE;

        char type;
        switch (sx->stx_mode & S_IFMT) {
        case S_IFREG:
                type = '-';
                break;
        case S_IFDIR:
                type = 'd';
                break;
        case S_IFLNK:
                type = 'l';
                break;
        case S_IFIFO:
                type = 'p';
                break;
        case S_IFBLK:
                type = 'b';
                break;
        case S_IFCHR:
                type = 'c';
                break;
        default:
                return RECURSE_DIR_RESULT_CONTINUE;
        }

        // Every line is parsed as words and "$" ends a directory: a name that could start new lines or
        // end a directory early would let a crafted tree copy any host file or make device nodes.
        if (streq(de->d_name, "$") || string_has_cc(de->d_name, nullptr))
                return log_error_errno(-EINVAL, "File name '%s' cannot be represented in an xfs protofile.",
                                       de->d_name);
        OwnedStr name{strdup(de->d_name)};
        if (!name)
                return log_oom();
        for (char *c = name.get(); *c; c++)
                if (*c == ' ') {
                        *c = '/';
                        p->slashes_are_spaces = true;
                }

        fprintf(p->f, "%s %c%c%c%03o %u %u ", name.get(), type, sx->stx_mode & S_ISUID ? 'u' : '-',
                sx->stx_mode & S_ISGID ? 'g' : '-', static_cast<unsigned>(sx->stx_mode & 0777), sx->stx_uid,
                sx->stx_gid);

        if (type == '-') {
                if (string_has_cc(path, nullptr))
                        return log_error_errno(-EINVAL, "Path '%s' cannot be represented in an xfs protofile.", path);
                if (!strchr(path, ' '))
                        fputs(path, p->f);
                else {
                        OwnedStr link;
                        if (int r = tempfn_random_child(p->tmpdir, "mkfs-xfs", link.put()); r < 0)
                                return log_error_errno(r, "Failed to generate random child name in %s: %m", p->tmpdir);
                        if (symlink(path, link.get()) < 0)
                                return log_error_errno(-errno, "Failed to symlink %s to %s: %m", link.get(), path);
                        fputs(link.get(), p->f);
                }
        } else if (type == 'l') {
                OwnedStr target;
                if (int r = readlinkat_malloc(dir_fd, de->d_name, target.put()); r < 0)
                        return log_error_errno(r, "Failed to read symlink %s: %m", path);
                if (strchr(target.get(), ' ') || string_has_cc(target.get(), nullptr))
                        return log_error_errno(-EINVAL, "Symlinks to paths containing whitespace are not supported by "
                                                        "mkfs.xfs: %m");
                fputs(target.get(), p->f);
        } else if (type == 'b' || type == 'c')
                fprintf(p->f, "%u %u", sx->stx_rdev_major, sx->stx_rdev_minor);
        fputc('\n', p->f);
        return RECURSE_DIR_RESULT_CONTINUE;
}

int make_protofile(const char *root, char **ret_path, char **ret_tmpdir, char **ret_arg) {
        const char *vt;
        if (int r = var_tmp_dir(&vt); r < 0)
                return log_error_errno(r, "Failed to get persistent temporary directory: %m");
        OwnedFile f;
        UnlinkingPath path;
        if (int r = fopen_temporary_child_at(AT_FDCWD, vt, f.put(), path.put()); r < 0)
                return log_error_errno(r, "Failed to open temporary file: %m");
        RmRfPhysicalPath tmpdir;
        if (int r = mkdtemp_malloc("/tmp/vexmora-mkfs-XXXXXX", tmpdir.put()); r < 0)
                return log_error_errno(r, "Failed to create temporary directory: %m");

        fputs("/\n0 0\nd--755 0 0\n", f.get());
        Protofile p = {f.get(), tmpdir.get(), false};
        int r = recurse_dir_at(AT_FDCWD, root, STATX_TYPE | STATX_MODE | STATX_UID | STATX_GID, UINT_MAX,
                               RECURSE_DIR_FLAG_SORT, protofile_print_item, &p);
        if (r < 0)
                return log_error_errno(r, "Failed to recurse through %s: %m", root);
        fputs("$\n", f.get());
        if (int k = fflush_and_check(f.get()); k < 0)
                return log_error_errno(k, "Failed to flush %s: %m", path.get());

        OwnedStr arg{p.slashes_are_spaces ? strjoin("slashes_are_spaces=1,", path.get()) : strdup(path.get())};
        if (!arg)
                return log_oom();
        *ret_arg = arg.release();
        *ret_path = path.release();
        *ret_tmpdir = tmpdir.release();
        return 0;
}

int do_mcopy(const char *node, const char *root) {
        // Nothing to copy, or no telling: mcopy is left out.
        if (dir_is_empty(root, false) != 0)
                return 0;
        OwnedStr mcopy;
        int r = find_executable_full("mcopy", nullptr, nullptr, true, mcopy.put(), nullptr);
        if (r == -ENOENT)
                return log_error_errno(-EPROTONOSUPPORT, "Could not find mcopy binary.");
        if (r < 0)
                return log_error_errno(r, "Failed to determine whether mcopy binary exists: %m");

        OwnedStrv argv{strv_new("mcopy", "-s", "-p", "-Q", "-m", "-i", node)};
        if (!argv)
                return log_oom();
        DirEntryArray *raw = nullptr;
        if (r = readdir_all_at(AT_FDCWD, root, RECURSE_DIR_FLAG_SORT | RECURSE_DIR_FLAG_ENSURE_TYPE, &raw); r < 0)
                return log_error_errno(r, "Failed to read '%s' contents: %m", root);
        Owned<DirEntryArray, free> de{raw};
        for (size_t i = 0; i < de->n_entries; i++) {
                OwnedStr p{path_join(root, de->entries[i]->d_name)};
                if (!p)
                        return log_oom();
                if (!IN_SET(de->entries[i]->d_type, DT_REG, DT_DIR)) {
                        log_debug("%s is not a file/directory which are the only file types supported by vfat, "
                                  "ignoring",
                                  p.get());
                        continue;
                }
                if (strv_consume(inout(argv), p.release()) < 0)
                        return log_oom();
        }
        if (strv_extend(inout(argv), "::") < 0)
                return log_oom();

        OwnedStrv env{strv_new("MTOOLS_SKIP_CHECK=1", "TZ=UTC")};
        if (!env)
                return log_oom();
        if (const char *sde = getenv("SOURCE_DATE_EPOCH"))
                if (strv_extendf(inout(env), "SOURCE_DATE_EPOCH=%s", sde) < 0)
                        return log_oom();

        r = safe_fork_full("(mcopy)", nullptr, nullptr, 0,
                           FORK_RESET_SIGNALS | FORK_CLOSE_ALL_FDS | FORK_DEATHSIG_SIGTERM | FORK_LOG | FORK_WAIT |
                                   FORK_STDOUT_TO_STDERR | FORK_RLIMIT_NOFILE_SAFE,
                           nullptr);
        if (r < 0)
                return r;
        if (r == 0) {
                execve(mcopy.get(), argv.get(), env.get());
                log_error_errno(-errno, "Failed to execute mcopy: %m");
                _exit(EXIT_FAILURE);
        }
        return 0;
}

// The maker's program name; 0 or a logged error.
int choose_program(const char *fstype, const char *root, char **ret) {
        const char *prog = nullptr;
        if (fstype_is_ro(fstype) && !root)
                return log_error_errno(-EINVAL, "Cannot generate read-only filesystem %s without a source tree.",
                                       fstype);
        if (streq(fstype, "swap")) {
                if (root)
                        return log_error_errno(-EINVAL, "A swap filesystem can't be populated, refusing");
                prog = "mkswap";
        } else if (streq(fstype, "squashfs"))
                prog = "mksquashfs";
        else if (streq(fstype, "erofs"))
                prog = "mkfs.erofs";
        else if (fstype_is_ro(fstype))
                return log_error_errno(-EOPNOTSUPP, "Don't know how to create read-only file system '%s', refusing.",
                                       fstype);
        if (prog) {
                if (int r = require_program(prog); r < 0)
                        return r;
                char *s = strdup(prog);
                if (!s)
                        return log_oom();
                *ret = s;
                return 0;
        }

        if (root && !mkfs_supports_root_option(fstype))
                return log_error_errno(-EOPNOTSUPP, "Populating with source tree is not supported for %s", fstype);
        int r = mkfs_exists(fstype);
        if (r < 0)
                return log_error_errno(r, "Failed to determine whether mkfs binary for %s exists: %m", fstype);
        if (r == 0)
                return log_error_errno(-EPROTONOSUPPORT, "mkfs binary for %s is not available.", fstype);
        char *s = strjoin("mkfs.", fstype);
        if (!s)
                return log_oom();
        *ret = s;
        return 0;
}

#define ADD(...)                                                                                                       \
        do {                                                                                                           \
                if (strv_extend_many(inout(argv), __VA_ARGS__) < 0)                                                    \
                        return log_oom();                                                                              \
        } while (false)

#define ADDF(...)                                                                                                      \
        do {                                                                                                           \
                if (strv_extendf(inout(argv), __VA_ARGS__) < 0)                                                        \
                        return log_oom();                                                                              \
        } while (false)

} // namespace

int mkfs_exists(const char *fstype) {
        if (str_in(fstype, "auto", "swap"))
                return -EINVAL;
        OwnedStr name{strjoin("mkfs.", fstype)};
        if (!name)
                return -ENOMEM;
        if (!filename_is_valid(name.get()))
                return -EINVAL;
        return have_program(name.get());
}

bool mkfs_supports_root_option(const char *fstype) {
        return fstype_is_ro(fstype) || is_ext(fstype) || str_in(fstype, "btrfs", "vfat", "xfs");
}

int mkfs_options_from_env(const char *component, const char *fstype, char ***ret) {
        OwnedStr name{strjoin("VEXMORA_", component, "_MKFS_OPTIONS_", fstype)};
        if (!name)
                return -ENOMEM;
        ascii_strupper(name.get());
        const char *value = getenv(name.get());
        if (!value) {
                *ret = nullptr;
                return 0;
        }
        // Quotes and backslashes are ordinary characters here, so running out of memory is the only failure.
        char **l = nullptr;
        if (int r = strv_split_full(&l, value, nullptr, EXTRACT_PLAIN_BACKSLASH); r < 0)
                return r;
        *ret = l;
        return 0;
}

int make_filesystem(const char *node, const char *fstype, const char *label, const char *root, vx_id128_t uuid,
                    bool discard, bool quiet, uint64_t sector_size, const char *compression,
                    const char *compression_level, char **extra_mkfs_args) {
        if (!node || !fstype || !label)
                return log_error_errno(-EINVAL, "A node, file-system type and label are required.");

        OwnedStr prog;
        if (int r = choose_program(fstype, root, prog.put()); r < 0)
                return r;

        OwnedStr label_buf;
        char vol_id[VX_ID128_UUID_STRING_MAX];
        if (is_ext(fstype) || str_in(fstype, "xfs", "swap")) {
                size_t max = streq(fstype, "xfs") ? 12 : streq(fstype, "swap") ? 15 : 16;
                if (int r = truncate_label(label, max, label_buf.put()); r < 0)
                        return log_error_errno(r, "Failed to determine volume label from string \"%s\": %m", label);
                label = label_buf.get();
        }
        if (streq(fstype, "vfat")) {
                if (int r = fat_label(label, label_buf.put()); r < 0)
                        return log_error_errno(r, "Failed to determine FAT label from string \"%s\": %m", label);
                label = label_buf.get();
                snprintf(vol_id, sizeof(vol_id), "%02x%02x%02x%02x", uuid.bytes[0], uuid.bytes[1], uuid.bytes[2],
                         uuid.bytes[3]);
        } else
                vx_id128_to_uuid_string(uuid, vol_id);

        UnlinkingPath protofile;
        RmRfPhysicalPath tmpdir;
        OwnedStrv argv{strv_new(prog.get())};
        OwnedStrv env;
        if (!argv)
                return log_oom();
        bool stdout_null = false;
        ForkFlags flags = FORK_RESET_SIGNALS | FORK_CLOSE_ALL_FDS | FORK_DEATHSIG_SIGTERM | FORK_REARRANGE_STDIO |
                          FORK_REOPEN_LOG | FORK_LOG | FORK_WAIT | FORK_RLIMIT_NOFILE_SAFE;

        if (is_ext(fstype)) {
                ADD("-L", label, "-U", vol_id, "-I", "256", "-m", "0", "-E",
                    discard ? "discard,lazy_itable_init=1" : "nodiscard,lazy_itable_init=1", "-b", "4096", "-T",
                    "default");
                if (root)
                        ADD("-d", root);
                if (quiet)
                        ADD("-q");
                ADD(node);
                if (sector_size > 0 && strv_extendf(inout(env), "MKE2FS_DEVICE_SECTSIZE=%" PRIu64, sector_size) < 0)
                        return log_oom();
        } else if (streq(fstype, "btrfs")) {
                ADD("-L", label, "-U", vol_id);
                if (!discard)
                        ADD("--nodiscard");
                if (root)
                        ADD("-r", root);
                if (quiet) {
                        ADD("-q");
                        stdout_null = true;
                }
                if (sector_size > 0)
                        ADDF("--sectorsize=%" PRIu64, sector_size < 4096 ? UINT64_C(4096) : sector_size);
                ADD(node);
        } else if (streq(fstype, "f2fs")) {
                ADD("-g", "-f", "-l", label, "-U", vol_id, "-t", discard ? "1" : "0");
                if (quiet)
                        ADD("-q");
                if (sector_size > 0) {
                        ADD("-w");
                        ADDF("%" PRIu64, sector_size);
                }
                ADD(node);
        } else if (streq(fstype, "xfs")) {
                ADD("-L", label, "-m");
                ADDF("uuid=%s", vol_id);
                ADD("-m", "reflink=1");
                if (!discard)
                        ADD("-K");
                if (root) {
                        OwnedStr arg;
                        if (int r = make_protofile(root, protofile.put(), tmpdir.put(), arg.put()); r < 0)
                                return r;
                        ADD("-p", arg.get());
                }
                if (sector_size > 0) {
                        ADD("-s");
                        ADDF("size=%" PRIu64, sector_size);
                }
                if (quiet)
                        ADD("-q");
                ADD(node);
        } else if (streq(fstype, "vfat")) {
                ADD("-i", vol_id, "-n", label, "-F", "32");
                if (sector_size > 0) {
                        ADD("-S");
                        ADDF("%" PRIu64, sector_size);
                }
                ADD(node);
                stdout_null = quiet;
        } else if (streq(fstype, "swap")) {
                ADD("-L", label, "-U", vol_id, node);
                stdout_null = quiet;
        } else if (streq(fstype, "squashfs")) {
                ADD(root, node, "-noappend");
                if (compression) {
                        ADD("-comp", compression);
                        if (compression_level)
                                ADD("-Xcompression-level", compression_level);
                }
                stdout_null = quiet;
        } else if (streq(fstype, "erofs")) {
                ADD("-U", vol_id);
                if (quiet)
                        ADD("--quiet");
                if (compression) {
                        if (compression_level)
                                ADDF("-z%s,level=%s", compression, compression_level);
                        else
                                ADDF("-z%s", compression);
                }
                ADD(node, root);
        } else
                ADD(node);

        if (extra_mkfs_args && strv_extend_strv(inout(argv), extra_mkfs_args, false) < 0)
                return log_oom();

        if (streq(fstype, "btrfs")) {
                struct stat st;
                if (stat(node, &st) < 0)
                        return log_error_errno(-errno, "Failed to stat '%s': %m", node);
                if (S_ISBLK(st.st_mode))
                        flags |= FORK_NEW_MOUNTNS;
        }

        if (log_get_max_level() >= LOG_DEBUG) {
                OwnedStr j{strv_join(argv.get(), " ")};
                log_debug("Executing mkfs command: %s", j ? j.get() : "n/a");
        }

        int stdio[3] = {-EBADF, stdout_null ? -EBADF : STDERR_FILENO, STDERR_FILENO};
        int r = safe_fork_full("(mkfs)", stdio, nullptr, 0, flags, nullptr);
        if (r < 0)
                return r;
        if (r == 0) {
                for (char **e = env.get(); e && *e; e++) {
                        const char *eq = strchr(*e, '=');
                        OwnedStr k{strndup(*e, eq - *e)};
                        if (!k || setenv(k.get(), eq + 1, 1) < 0) {
                                log_error_errno(-errno, "Failed to set %s=%s environment variable: %m",
                                                k ? k.get() : *e, eq + 1);
                                _exit(EXIT_FAILURE);
                        }
                }
                // The maker must not refuse the node for looking mounted somewhere.
                if (flags & FORK_NEW_MOUNTNS)
                        (void) mount_verbose_full(LOG_DEBUG, "/dev/null", "/proc/self/mounts", nullptr, MS_BIND,
                                                  nullptr, false);
                execvp(argv.get()[0], argv.get());
                log_error_errno(-errno, "Failed to execute %s: %m", argv.get()[0]);
                _exit(EXIT_FAILURE);
        }

        if (root && streq(fstype, "vfat"))
                if (int k = do_mcopy(node, root); k < 0)
                        return k;

        if (is_ext(fstype) || str_in(fstype, "btrfs", "f2fs", "xfs", "vfat", "swap"))
                log_info("%s successfully formatted as %s (label \"%s\", uuid %s)", node, fstype, label, vol_id);
        else if (streq(fstype, "erofs"))
                log_info("%s successfully formatted as %s (uuid %s, no label)", node, fstype, vol_id);
        else
                log_info("%s successfully formatted as %s (no label or uuid specified)", node, fstype);
        return 0;
}

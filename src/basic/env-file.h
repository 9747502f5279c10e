// Environment files: the KEY=VALUE parser with shell-like quoting, its delivery forms and the atomic writer.
#pragma once

#include <stdarg.h>
#include <stdio.h>

#include "macro.h"

#ifdef __cplusplus
extern "C" {
#endif

// Reads f (from its start) or, without f, the file fname, and stores the value of each assignment
// whose key is one of the listed keys into that key's variable, freeing what it held before. The
// arguments after fname are pairs of key and char** ended by NULL; an empty assignment stores NULL,
// the last assignment of a key wins, variables of keys the file doesn't assign stay as they are.
// Variables are written only on success. Returns 0, the read's error (-ENOENT, -EBADMSG for a NUL
// byte, ...), or -ENOMEM.
int parse_env_filev(FILE *f, const char *fname, va_list ap);
int parse_env_file_sentinel(FILE *f, const char *fname, ...) _sentinel_;
// The same on a new open of fd's file: fd and its position stay untouched. Returns the same, or the
// reopen's -errno.
int parse_env_file_fdv(int fd, const char *fname, va_list ap);
int parse_env_file_fd_sentinel(int fd, const char *fname, ...) _sentinel_;

// An environment block of the assignments, "KEY=" for an empty one, a repeated key replacing the
// earlier entry in its place; NULL when there are none. Keys are not checked. Returns 0, the read's
// error, or -ENOMEM.
int load_env_file(FILE *f, const char *fname, char ***ret);
// A list of alternating keys and values, "" for an empty value, a repeated key replacing the value
// of its first pair; NULL when there are none. Returns as load_env_file().
int load_env_file_pairs(FILE *f, const char *fname, char ***ret);
int load_env_file_pairs_fd(int fd, const char *fname, char ***ret);
// Adds the assignments to *env, each value expanded against *env as it stands at that point (and the
// process environment). Empty assignments and invalid names are logged and skipped. Returns 0, the
// read's error, or the first failed expansion's or assignment's error (what was merged before stays).
int merge_env_file(char ***env, FILE *f, const char *fname);

// Replaces dir_fd/fname atomically with the header lines (each empty or a comment) and the entries
// of l, values quoted where a shell would need it. The file gets 0644 less the umask. Returns 0 or
// -errno; the target is untouched on failure.
int write_env_file(int dir_fd, const char *fname, char **headers, char **l);
// write_env_file() with the security label the policy gives fname. Returns the same, or the label
// hook's error before anything is written.
int write_env_file_label(int dir_fd, const char *fname, char **headers, char **l);
// write_env_file() with the console settings file's header lines.
int write_vconsole_conf(int dir_fd, const char *fname, char **l);
// write_vconsole_conf() of "/etc/vconsole.conf" with its security label.
int write_vconsole_conf_label(char **l);

#ifdef __cplusplus
}

#include <type_traits>

// parse_env_file(f, fname, "A", &a, "B", &b): the sentinel is added.
template <class... Args>
static inline int parse_env_file(FILE *f, const char *fname, Args... args) {
        static_assert(sizeof...(Args) % 2 == 0, "parse_env_file takes pairs of key and char **");
        return parse_env_file_sentinel(f, fname, args..., static_cast<const char *>(nullptr));
}
template <class... Args>
static inline int parse_env_file_fd(int fd, const char *fname, Args... args) {
        static_assert(sizeof...(Args) % 2 == 0, "parse_env_file_fd takes pairs of key and char **");
        return parse_env_file_fd_sentinel(fd, fname, args..., static_cast<const char *>(nullptr));
}
#endif

// Configuration file lists: layered directories merged by file name with masks, drop-in directory
// lists, and line-oriented configuration files found along search directories.
#pragma once

#include <stdbool.h>

#include "macro.h"

typedef enum ConfFilesFlags : unsigned {
        CONF_FILES_EXECUTABLE = 1 << 0,       // only entries with an execute bit
        CONF_FILES_ACCEPT_REGULAR = 1 << 1,   // regular files are of the right type
        CONF_FILES_ACCEPT_DIRECTORY = 1 << 2, // directories are; with neither of these two, every type is
        CONF_FILES_BASE_NAMES = 1 << 3,       // the list holds file names instead of paths
        CONF_FILES_SKIP_MASKED = 1 << 4,      // empty files and character devices (/dev/null links) are masks
} ConfFilesFlags;

#ifdef __cplusplus
FLAGS_OPERATORS(ConfFilesFlags)

extern "C" {
#endif

// Called for each line of a configuration file that is neither empty nor a "#" comment. line counts
// every line read, from 1; buffer is stripped of surrounding white space. invalid_config is NULL when
// the caller of conf_file_read() wants no such flag; setting it and failing marks the file invalid
// without making the failure the result. Returns 0 or -errno.
typedef int (*conf_file_parse_line_t)(const char *fname, unsigned line, const char *buffer, bool *invalid_config,
                                      void *userdata);

// The entries whose names end in suffix (NULL: any name; hidden and backup names never) in the
// directories dirs (NULL: none), each resolved below root (NULL or "/": none; the paths carry it).
// A name found in an earlier directory hides it in later ones, and so does a mask under
// CONF_FILES_SKIP_MASKED. Directories that are missing or can't be opened, and entries that can't be
// looked at, are skipped. Returns 0 with the list sorted by file name (maybe empty), or -ENOMEM.
int conf_files_list_strv(char ***ret, const char *suffix, const char *root, ConfFilesFlags flags,
                         const char *const *dirs);
// The same without a root, for directories of which some are open already: dir_fds[i] is dirs[i]
// opened for reading (it stays the caller's), or -EBADF for one to be opened here.
int conf_files_list_strv_opened(char ***ret, const char *suffix, ConfFilesFlags flags, const char *const *dirs,
                                const int *dir_fds);
// The same with one directory (NULL: none).
int conf_files_list(char ***ret, const char *suffix, const char *root, ConfFilesFlags flags, const char *dir);
// The same with the directories as a NUL-separated list.
int conf_files_list_nulstr(char ***ret, const char *suffix, const char *root, ConfFilesFlags flags, const char *dirs);

// The forms below a root directory descriptor (AT_FDCWD: the working directory, no root): the
// directories are resolved inside rfd, and the paths listed are relative to it.
int conf_files_list_strv_at(char ***ret, const char *suffix, int rfd, ConfFilesFlags flags, const char *const *dirs);
int conf_files_list_at(char ***ret, const char *suffix, int rfd, ConfFilesFlags flags, const char *dir);
int conf_files_list_nulstr_at(char ***ret, const char *suffix, int rfd, ConfFilesFlags flags, const char *dirs);

// The ".conf" files of each directory of dirs joined with dropin_dirname (such as "foo.service.d"),
// merged as above without flags; NULL dirs lists nothing. Returns 0 or -ENOMEM.
int conf_files_list_dropins(char ***ret, const char *dropin_dirname, const char *root, const char *const *dirs);

// Slots path into *strv, a list sorted by file name as listed below root from dirs: before the first
// larger file name; over an entry of the same name when path lies in an earlier directory of dirs
// than it; nothing when the entry's directory comes first. Entries added carry root. Returns 0 or
// -ENOMEM (logged when replacing).
int conf_files_insert(char ***strv, const char *root, const char *const *config_dirs, const char *path);

// The ".conf" files of config_dirs below root, with replacement (may be NULL) slotted in by
// conf_files_insert(); ret_replace_file gets root + replacement (NULL without one) and must be
// given with a replacement. Returns 0 or the (logged) error.
int conf_files_list_with_replacement(const char *root, const char *const *config_dirs, const char *replacement,
                                     char ***ret_files, char **ret_replace_file);

// Reads fn line by line, handing each line to parse_line: "-" is standard input, a name with a "/"
// is taken relative to the working directory, any other name is looked for along dirs below root.
// Reading goes on past failing lines. Returns 1 when the file was read and no line failed, 0 when it
// is missing and ignore_enoent is set, else the first failure (-EIO for a stream error), logged.
// *invalid_config (may be NULL) is set to true when a line was flagged invalid, never cleared.
int conf_file_read(const char *root, const char *const *dirs, const char *fn, conf_file_parse_line_t parse_line,
                   void *userdata, bool ignore_enoent, bool *invalid_config);

#ifdef __cplusplus
}
#endif

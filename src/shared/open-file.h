// Files a service asks the manager to open for it: the record, its text form and its flag names.
#pragma once

#include "macro.h"
#include "owned.h"

typedef enum OpenFileFlags : unsigned {
        OPEN_FILE_READ_ONLY = 1 << 0,
        OPEN_FILE_APPEND = 1 << 1,
        OPEN_FILE_TRUNCATE = 1 << 2,
        OPEN_FILE_GRACEFUL = 1 << 3,
        _OPEN_FILE_MAX = OPEN_FILE_GRACEFUL,
        _OPEN_FILE_MASK_ALL = (OPEN_FILE_GRACEFUL << 1) - 1,
} OpenFileFlags;

// One file to open and pass under a descriptor name; a unit chains its entries through next and prev.
typedef struct OpenFile OpenFile;
struct OpenFile {
        char *path;
        char *fdname;
        OpenFileFlags flags;
        OpenFile *next, *prev;
};

#ifdef __cplusplus
FLAGS_OPERATORS(OpenFileFlags)

extern "C" {
#endif

// Parses "path[:fdname[:flag,flag…]]", fields C-unescaped; an empty or missing fdname is the path's last
// component. Returns 0 with a new entry, -EINVAL for any syntax or validation error, -ENOMEM, or the error of
// taking the file name from the path. Nothing is stored on failure.
int open_file_parse(const char *v, OpenFile **ret);
// 0 for an absolute valid path, a valid descriptor name and at most one of read-only, append and truncate;
// else -EINVAL.
int open_file_validate(const OpenFile *of);
// The text form open_file_parse() reads back. Returns 0 or -ENOMEM.
int open_file_to_string(const OpenFile *of, char **ret);

// The name of a single flag bit, else NULL; the bit of a name, else -EINVAL.
const char *open_file_flags_to_string(OpenFileFlags flag) _const_;
int open_file_flags_from_string(const char *s) _pure_;

OpenFile *open_file_free(OpenFile *of);

#ifdef __cplusplus
}

using OwnedOpenFile = Owned<OpenFile, open_file_free>;
#endif

// Editing configuration files in the user's editor: each file is copied to a temporary file next to
// it, optionally framed by marker lines with related files shown as comments below, all are edited
// at once (or replaced by standard input), and each is stripped and moved into place.
#pragma once

#include <stdbool.h>
#include <stddef.h>

typedef struct EditFileContext EditFileContext;

typedef struct EditFile {
        EditFileContext *context;
        char *path;           // the file to write
        char *base_path;      // what a new file starts from when it exists (the vendor copy), or NULL
        char **comment_paths; // shown as comments below the editable area; needs the markers
        char *temp;           // the temporary file while it exists
        unsigned line;        // where the editor's cursor starts
} EditFile;

struct EditFileContext {
        EditFile *files;
        size_t n_files;
        const char *marker_start; // both markers or neither (borrowed)
        const char *marker_end;
        bool remove_parent;   // try to remove each file's directory afterwards (only if empty)
        bool prefer_base;     // start from the base file even when the target exists
        bool read_from_stdin; // the new contents come from standard input, not from an editor
};

#ifdef __cplusplus
extern "C" {
#endif

// Adds path (copies of all arguments). Returns 1, 0 when the context has path already, or -ENOMEM
// (logged).
int edit_files_add(EditFileContext *context, const char *path, const char *base_path, char *const *comment_paths);
// Whether the context has path (compared as paths).
bool edit_files_contains(const EditFileContext *context, const char *path);
// Prepares the temporary files, runs the editor on them (or reads standard input) and installs each
// result that is not empty. Every edited file keeps the mode and owner of the file it replaces (new
// files get 0644). Returns 0, -ENOENT without files, -EPROTO when the editor failed (nothing
// installed), or the first error (logged; files installed before it stay).
int do_edit_files_and_install(EditFileContext *context);
// Removes what temporary files remain and, with remove_parent, empty parent directories, and empties
// the context. Call it in every case.
void edit_file_context_done(EditFileContext *context);

#ifdef __cplusplus
}
#endif

// A unit's command lines, the status of their last run, and the entries of the five directory
// settings, with the clean-up of what a unit leaves under /run.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include "exec-util.h"
#include "macro.h"
#include "time-util.h"

typedef struct ExecContext ExecContext;
typedef struct Unit Unit;
struct ucred;

// What the manager knows about one run of a command.
typedef struct ExecStatus {
        DualTimestamp start_timestamp;
        DualTimestamp exit_timestamp;
        DualTimestamp handoff_timestamp; // the executor handed over to the command
        pid_t pid;                       // 0: empty
        int code;                        // the SIGCHLD code of the exit
        int status;                      // exit status or signal
} ExecStatus;

typedef struct ExecCommand ExecCommand;
struct ExecCommand {
        char *path;
        char **argv; // argv[0] included
        ExecStatus exec_status;
        ExecCommandFlags flags;
        ExecCommand *next, *prev;
};

typedef struct ExecDirectoryItem {
        char *path;      // relative to the type's prefix
        char **symlinks; // relative to the same prefix, to point here
        ExecDirectoryFlags flags;
} ExecDirectoryItem;

typedef struct ExecDirectory {
        mode_t mode;
        size_t n_items;
        ExecDirectoryItem *items;
} ExecDirectory;

#ifdef __cplusplus
extern "C" {
#endif

// Sets path and argv to path followed by the arguments (NULL ends them). 0, or -ENOMEM with the
// command unchanged.
int exec_command_set(ExecCommand *c, const char *path, ...) _sentinel_;
// Appends the arguments (NULL ends them) to argv. 0, or -ENOMEM with the command unchanged.
int exec_command_append(ExecCommand *c, const char *path, ...) _sentinel_;
// Appends at the tail of the list at *l.
void exec_command_append_list(ExecCommand **l, ExecCommand *c);
// Frees path and argv; status and flags stay.
void exec_command_done(ExecCommand *c);
void exec_command_done_array(ExecCommand *c, size_t n);
ExecCommand *exec_command_free(ExecCommand *c);
ExecCommand *exec_command_free_list(ExecCommand *c);
void exec_command_free_array(ExecCommand **c, size_t n);
void exec_command_reset_status_array(ExecCommand *c, size_t n);
void exec_command_reset_status_list_array(ExecCommand **c, size_t n);
void exec_command_dump(ExecCommand *c, FILE *f, const char *prefix);
void exec_command_dump_list(ExecCommand *c, FILE *f, const char *prefix);

// Clears the status for pid, started at ts (now when NULL).
void exec_status_start(ExecStatus *s, pid_t pid, const DualTimestamp *ts);
// Records the exit of pid (a new status when another PID was stored), and its dead-process record
// when the context names a UtmpIdentifier=.
void exec_status_exit(ExecStatus *s, const ExecContext *context, pid_t pid, int code, int status);
// Records the hand-off of the sender's PID (a new status when another PID was stored).
void exec_status_handoff(ExecStatus *s, const struct ucred *ucred, const DualTimestamp *ts);
void exec_status_reset(ExecStatus *s);
void exec_status_dump(const ExecStatus *s, FILE *f, const char *prefix);

// Returns 1 when a new item was added, 0 when it merged into an item of an equal path, -ENOMEM with
// the directory unchanged.
int exec_directory_add(ExecDirectory *d, const char *path, const char *symlink, ExecDirectoryFlags flags);
// Sorts the items by path and marks those at or below an earlier one as nested.
void exec_directory_sort(ExecDirectory *d);
// Frees the items; the mode returns to 0755.
void exec_directory_done(ExecDirectory *d);
int exec_directory_item_compare_func(const ExecDirectoryItem *a, const ExecDirectoryItem *b) _pure_;

// Removes the unit's runtime directories and their symlinks below runtime_prefix (nothing when
// NULL); only what lies on a temporary file system goes. 0, or -ENOMEM.
int exec_context_destroy_runtime_directory(const ExecContext *c, const char *runtime_prefix);
// Removes the unit's empty mount-propagation directory; 0 or -ENOMEM.
int exec_context_destroy_mount_ns_dir(Unit *u);

#ifdef __cplusplus
}

#include <type_traits>

#include "owned.h"

static_assert(std::is_standard_layout_v<ExecCommand>);
static_assert(std::is_standard_layout_v<ExecStatus>);
static_assert(std::is_standard_layout_v<ExecDirectory>);

using OwnedExecCommand = Owned<ExecCommand, exec_command_free>;
#endif

// Editing configuration files in the user's editor through temporary copies next to them.
#include "edit-util.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <string_view>

#include "alloc-util.h"
#include "copy.h"
#include "extract-word.h"
#include "fd-util.h"
#include "fileio.h"
#include "fs-util.h"
#include "log.h"
#include "mkdir.h"
#include "path-util.h"
#include "process-util.h"
#include "string-util.h"
#include "strv.h"
#include "tmpfile-util.h"
#include "user-util.h"

bool edit_files_contains(const EditFileContext *context, const char *path) {
        assert_se(context);
        assert_se(path);

        for (size_t i = 0; i < context->n_files; i++)
                if (path_equal(context->files[i].path, path))
                        return true;
        return false;
}

int edit_files_add(EditFileContext *context, const char *path, const char *base_path, char *const *comment_paths) {
        assert_se(context);
        assert_se(path);
        assert_se(!!context->marker_start == !!context->marker_end);
        assert_se(!comment_paths || context->marker_start);

        if (edit_files_contains(context, path))
                return 0;

        OwnedStr p{strdup(path)}, b;
        if (!p)
                return log_oom();
        if (base_path && !(b = OwnedStr{strdup(base_path)}))
                return log_oom();
        OwnedStrv c;
        if (comment_paths && !(c = OwnedStrv{strv_copy(comment_paths)}))
                return log_oom();
        if (!GREEDY_REALLOC(&context->files, context->n_files + 1))
                return log_oom();

        context->files[context->n_files++] = EditFile{
                .context = context,
                .path = TAKE_PTR(p),
                .base_path = TAKE_PTR(b),
                .comment_paths = TAKE_PTR(c),
                .temp = nullptr,
                .line = 1,
        };
        return 1;
}

void edit_file_context_done(EditFileContext *context) {
        assert_se(context);

        for (size_t i = 0; i < context->n_files; i++) {
                EditFile *e = &context->files[i];
                if (e->temp)
                        (void) unlink(e->temp);

                if (context->remove_parent) {
                        OwnedStr dir;
                        if (int r = path_extract_directory(e->path, dir.put()); r < 0)
                                log_debug_errno(r, "Failed to extract directory from '%s', ignoring: %m", e->path);
                        else if (rmdir(dir.get()) < 0 && !IN_SET(errno, ENOENT, ENOTEMPTY))
                                log_debug_errno(errno, "Failed to remove parent directory '%s', ignoring: %m",
                                                dir.get());
                }

                free(e->path);
                free(e->base_path);
                strv_free(e->comment_paths);
                free(e->temp);
        }
        free(context->files);
        context->files = nullptr;
        context->n_files = 0;
}

namespace {

// The rename gives the target the temporary file's mode and owner: they are the target's own, so that
// a private drop-in stays private, and 0644 with our owner for a new file.
int adopt_target_rights(int fd, const char *target, const char *temp) {
        struct stat st;
        mode_t mode = 0644;
        uid_t uid = UID_INVALID;
        gid_t gid = GID_INVALID;
        if (stat(target, &st) >= 0) {
                mode = st.st_mode & 07777;
                uid = st.st_uid;
                gid = st.st_gid;
        } else if (errno != ENOENT)
                return log_error_errno(errno, "Failed to stat '%s': %m", target);

        if (int r = fchmod_and_chown_with_fallback(fd, temp, mode, uid, gid); r < 0)
                return log_error_errno(r, "Failed to change mode of temporary file '%s': %m", temp);
        return 0;
}

// The source of a new temporary file: the base file when it exists and either the target does not
// or the context prefers it; else the target when it exists; else nothing.
const char *edit_source(const EditFile *e) {
        bool have_target = access(e->path, F_OK) >= 0;
        if (e->base_path && access(e->base_path, F_OK) >= 0 && (!have_target || e->context->prefer_base))
                return e->base_path;
        return have_target ? e->path : nullptr;
}

int write_marked_copy(EditFile *e, FILE *f, const char *source) {
        const EditFileContext *c = e->context;

        OwnedStr contents;
        if (source) {
                if (int r = read_full_file(source, contents.put(), nullptr); r < 0)
                        return log_error_errno(r, "Failed to read source file '%s': %m", source);
        }
        const char *text = contents ? contents.get() : "";
        fprintf(f, "### Editing %s\n%s\n\n%s%s\n%s\n", e->path, c->marker_start, text,
                isempty(text) || endswith(text, "\n") ? "" : "\n", c->marker_end);
        e->line = 4;

        for (const char *path : strv_range(e->comment_paths)) {
                if (path_equal(path, e->path) || path_equal_ptr(path, source))
                        continue;

                OwnedStr comment;
                if (int r = read_full_file(path, comment.put(), nullptr); r < 0)
                        return log_error_errno(r, "Failed to read comment file '%s': %m", path);
                fprintf(f, "\n\n### %s", path);
                const char *stripped = strstrip(comment.get());
                if (isempty(stripped))
                        continue;
                fputs("\n# ", f);
                for (const char *s = stripped; *s; s++)
                        if (*s == '\n')
                                fputs("\n# ", f);
                        else
                                fputc(*s, f);
        }
        return 0;
}

// Prepares e's temporary file, from data when given (standard input), else from its source file.
int create_edit_temp_file(EditFile *e, const char *data, size_t size) {
        assert_se(e);

        if (e->temp)
                return 0;

        if (int r = mkdirat_parents_label(AT_FDCWD, e->path, 0755); r < 0)
                return log_error_errno(r, "Failed to create parent directories for '%s': %m", e->path);

        OwnedFile f;
        UnlinkingPath temp;
        if (int r = fopen_temporary_at_label(AT_FDCWD, e->path, e->path, f.put(), temp.put()); r < 0)
                return log_error_errno(r, "Failed to create temporary file for '%s': %m", e->path);
        if (int r = adopt_target_rights(fileno(f.get()), e->path, temp.get()); r < 0)
                return r;

        if (data) {
                if (fwrite(data, 1, size, f.get()) != size)
                        return log_error_errno(SYNTHETIC_ERRNO(EIO),
                                               "Failed to write stdin data to temporary file '%s'.", temp.get());
        } else {
                const char *source = edit_source(e);
                if (!e->comment_paths) {
                        if (source) {
                                OwnedFd in{open(source, O_RDONLY | O_CLOEXEC | O_NOCTTY)};
                                int r = in ? copy_bytes(in.get(), fileno(f.get()), UINT64_MAX, CopyFlags(0)) : -errno;
                                if (r < 0)
                                        return log_error_errno(r, "Failed to copy file '%s' to temporary file '%s': %m",
                                                               source, temp.get());
                        }
                } else if (int r = write_marked_copy(e, f.get(), source); r < 0)
                        return r;
        }

        if (int r = fflush_and_check(f.get()); r < 0)
                return log_error_errno(r, "Failed to write to temporary file '%s': %m", temp.get());

        e->temp = TAKE_PTR(temp);
        return 0;
}

// What of the edited text is kept: the part between the markers (interactive editing with markers),
// else everything; trimmed of surrounding whitespace, in place.
char *edit_kept_text(const EditFile *e, char *text) {
        const EditFileContext *c = e->context;
        if (!c->marker_start || c->read_from_stdin)
                return strstrip(text);

        char *start = strstr(text, c->marker_start);
        start = start ? start + strlen(c->marker_start) : text;
        if (char *end = strstr(start, c->marker_end))
                *end = 0;
        return strstrip(start);
}

// Lines other than comments and blank ones lie outside the editable area when that is empty.
bool has_modifications_outside(const char *text) {
        for (std::string_view rest = text; !rest.empty();) {
                size_t nl = rest.find('\n');
                std::string_view line = rest.substr(0, nl);
                rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
                size_t first = line.find_first_not_of(WHITESPACE);
                if (first != std::string_view::npos && line[first] != '#')
                        return true;
        }
        return false;
}

// Strips e's temporary file and moves it over the target. Returns 1 when installed, 0 when nothing
// is left to install, or a negative errno (logged).
int edit_file_install_one(EditFile *e) {
        assert_se(e);
        assert_se(e->temp);

        OwnedStr text;
        if (int r = read_full_file(e->temp, text.put(), nullptr); r < 0)
                return log_error_errno(r, "Failed to read temporary file '%s': %m", e->temp);

        OwnedStr whole;
        bool marked = e->context->marker_start && !e->context->read_from_stdin;
        if (marked && !(whole = OwnedStr{strdup(text.get())}))
                return log_oom();

        const char *kept = edit_kept_text(e, text.get());
        if (isempty(kept)) {
                if (marked && has_modifications_outside(whole.get()))
                        log_warning("Found modifications outside of the staging area, which would be discarded.");
                return 0;
        }

        OwnedStr contents{strjoin(kept, "\n")};
        if (!contents)
                return log_oom();
        OwnedStr current;
        if (int r = read_full_file(e->temp, current.put(), nullptr); r < 0)
                return log_error_errno(r, "Failed to read temporary file '%s': %m", e->temp);
        if (!streq(current.get(), contents.get())) {
                // Rewritten in place, so that the file keeps the rights it was given.
                int r = write_string_file(e->temp, contents.get(),
                                          WRITE_STRING_FILE_TRUNCATE | WRITE_STRING_FILE_NO_NEWLINE);
                if (r < 0)
                        return log_error_errno(r, "Failed to strip temporary file '%s': %m", e->temp);
        }

        if (rename(e->temp, e->path) < 0)
                return log_error_errno(errno, "Failed to rename temporary file '%s' to target file '%s': %m", e->temp,
                                       e->path);
        free(e->temp);
        e->temp = nullptr;
        return 1;
}

// Runs in the "(editor)" child: never returns.
_noreturn_ void run_editor_child(const EditFileContext *context) {
        OwnedStrv args;
        size_t n_head = 0;
        for (const char *name : {"VEXMORA_EDITOR", "EDITOR", "VISUAL"}) {
                const char *editor = getenv(name);
                if (isempty(editor))
                        continue;
                // Words at whitespace only: quotes and backslashes are part of the words.
                if (strv_split_full(args.put(), editor, WHITESPACE, EXTRACT_PLAIN_BACKSLASH) < 0) {
                        log_oom();
                        _exit(EXIT_FAILURE);
                }
                n_head = strv_length(args.get());
                break;
        }

        if (context->n_files == 1 && context->files[0].line > 1 &&
            strv_extendf(inout(args), "+%u", context->files[0].line) < 0) {
                log_oom();
                _exit(EXIT_FAILURE);
        }
        for (size_t i = 0; i < context->n_files; i++)
                if (strv_extend(inout(args), context->files[i].temp) < 0) {
                        log_oom();
                        _exit(EXIT_FAILURE);
                }

        if (n_head > 0) {
                execvp(args.get()[0], args.get());
                log_debug_errno(errno, "Failed to execute '%s', trying the fallback editors: %m", args.get()[0]);
        }

        // The fallbacks take the same arguments after the command.
        char **tail = args.get() + n_head;
        for (const char *editor : {"editor", "nano", "vim", "vi"}) {
                OwnedStrv argv{strv_new(editor)};
                if (!argv || strv_extend_strv(inout(argv), tail, false) < 0) {
                        log_oom();
                        _exit(EXIT_FAILURE);
                }
                execvp(editor, argv.get());
                if (errno != ENOENT) {
                        log_error_errno(errno, "Failed to execute '%s': %m", editor);
                        _exit(EXIT_FAILURE);
                }
        }

        log_error_errno(SYNTHETIC_ERRNO(ENOENT), "Cannot edit files, no editor available. Please set either "
                                                 "$VEXMORA_EDITOR, $EDITOR or $VISUAL.");
        _exit(EXIT_FAILURE);
}

// The further targets of standard input get a copy of the first installed file, made atomically.
int edit_file_install_copy(EditFile *e, int pinned_fd) {
        if (int r = mkdirat_parents_label(AT_FDCWD, e->path, 0755); r < 0)
                return log_error_errno(r, "Failed to create parent directories for '%s': %m", e->path);

        OwnedFile f;
        UnlinkingPath temp;
        if (int r = fopen_temporary_at_label(AT_FDCWD, e->path, e->path, f.put(), temp.put()); r < 0)
                return log_error_errno(r, "Failed to copy stdin contents to '%s': %m", e->path);
        if (int r = adopt_target_rights(fileno(f.get()), e->path, temp.get()); r < 0)
                return r;

        int r = fd_reopen(pinned_fd, O_RDONLY | O_CLOEXEC);
        OwnedFd in{r};
        if (r >= 0)
                r = copy_bytes(in.get(), fileno(f.get()), UINT64_MAX, CopyFlags(0));
        if (r >= 0)
                r = fflush_sync_and_check(f.get());
        if (r >= 0 && rename(temp.get(), e->path) < 0)
                r = -errno;
        if (r < 0)
                return log_error_errno(r, "Failed to copy stdin contents to '%s': %m", e->path);
        free(temp.release());
        return 0;
}

// Installs e from standard input: the first file from data, pinned afterwards in pinned, the others
// as copies of it. Returns 1 when installed, 0 when nothing is left to install, or a negative errno.
int edit_file_install_one_stdin(EditFile *e, const char *data, size_t size, OwnedFd &pinned) {
        assert_se(e);

        if (pinned) {
                int r = edit_file_install_copy(e, pinned.get());
                return r < 0 ? r : 1;
        }

        if (int r = create_edit_temp_file(e, data, size); r < 0)
                return r;

        OwnedFd pin{open(e->temp, O_PATH | O_CLOEXEC)};
        if (!pin)
                return log_error_errno(errno, "Failed to pin temporary file '%s': %m", e->temp);

        int r = edit_file_install_one(e);
        if (r <= 0)
                return r;
        pinned.reset(TAKE_FD(pin));
        return 1;
}

int install_from_stdin(EditFileContext *context) {
        OwnedStr data;
        size_t size;
        if (int r = read_full_stream(stdin, data.put(), &size); r < 0)
                return log_error_errno(r, "Failed to read stdin: %m");

        OwnedStr copy{strdup(data.get())};
        if (!copy)
                return log_oom();
        if (isempty(strstrip(copy.get()))) {
                log_notice("Stripped stdin content is empty, not writing file.");
                return 0;
        }

        OwnedFd pinned;
        for (size_t i = 0; i < context->n_files; i++) {
                EditFile *e = &context->files[i];
                int r = edit_file_install_one_stdin(e, data.get(), size, pinned);
                if (r < 0)
                        return r;
                if (r == 0) {
                        log_notice("Stripped stdin content is empty, not writing file.");
                        return 0;
                }
                log_info("Successfully installed edited file '%s'.", e->path);
        }
        return 0;
}

} // namespace

int do_edit_files_and_install(EditFileContext *context) {
        assert_se(context);

        if (context->n_files == 0)
                return log_debug_errno(SYNTHETIC_ERRNO(ENOENT), "Got no files to edit.");

        if (context->read_from_stdin)
                return install_from_stdin(context);

        for (size_t i = 0; i < context->n_files; i++)
                if (int r = create_edit_temp_file(&context->files[i], nullptr, 0); r < 0)
                        return r;

        int r = safe_fork_full("(editor)", nullptr, nullptr, 0,
                               FORK_RESET_SIGNALS | FORK_DEATHSIG_SIGTERM | FORK_RLIMIT_NOFILE_SAFE |
                                       FORK_CLOSE_ALL_FDS | FORK_REOPEN_LOG | FORK_LOG | FORK_WAIT,
                               nullptr);
        if (r < 0)
                return r;
        if (r == 0)
                run_editor_child(context);

        for (size_t i = 0; i < context->n_files; i++) {
                EditFile *e = &context->files[i];
                r = edit_file_install_one(e);
                if (r < 0)
                        return r;
                if (r == 0)
                        log_notice("%s: after editing, new contents are empty, not writing file.", e->path);
                else
                        log_info("Successfully installed edited file '%s'.", e->path);
        }
        return 0;
}
